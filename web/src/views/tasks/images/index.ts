export { MAX_IMAGE_BYTES, isSupportedImage } from './imageFiles';
export { imageLinksBody, type UploadedImage } from './imageLinks';
export { useImageTray, type ImageTray, type TrayEntry } from './useImageTray';
export { ImageChips, type ImageChipsProps } from './ImageChips';
