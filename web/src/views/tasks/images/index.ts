export { MAX_IMAGE_BYTES, imageRefusal, isSupportedImage, sizeRefusal, type FileRule } from './imageFiles';
export { refusedForSize } from './refuse';
export { imageLinksBody, type UploadedImage } from './imageLinks';
export { useImageIntake, type ImageIntake, type IntakeEntry, type IntakeRule } from './useImageIntake';
export { useImageTray, type ImageTray, type TrayEntry } from './useImageTray';
export { ImageChips, type ImageChipsProps } from './ImageChips';
