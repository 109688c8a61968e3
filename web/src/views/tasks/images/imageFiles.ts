// Which files the daemon takes as attachments, and the files a paste or a
// drop carries.

const MIB = 1024 * 1024;

// The daemon refuses anything larger with the same limit.
export const MAX_IMAGE_BYTES = 10 * MIB;

/** Whether an owner takes a file from a paste or a drop. */
export type FileRule = (file: File) => boolean;

const SUPPORTED_TYPES: ReadonlySet<string> = new Set([
  'image/png',
  'image/jpeg',
  'image/gif',
  'image/webp',
  'image/bmp',
]);

const SUPPORTED_EXTENSIONS: ReadonlySet<string> = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp']);

function mimeType(type: string): string {
  return type.toLowerCase().split(';')[0].trim();
}

export function isSupportedImage(file: File): boolean {
  const type = mimeType(file.type);
  if (type !== '') return SUPPORTED_TYPES.has(type);
  // Some sources (drags from certain apps) give no type: go by the extension.
  const dot = file.name.lastIndexOf('.');
  return dot >= 0 && SUPPORTED_EXTENSIONS.has(file.name.slice(dot + 1).toLowerCase());
}

/**
 * Why the daemon would refuse the file for its size; '' when it is within the
 * limit. Every place a file is picked, dropped or pasted asks this before
 * anything is sent, so an oversized file is refused at once, not after a save.
 */
export function sizeRefusal(file: File): string {
  return file.size > MAX_IMAGE_BYTES ? `too large (max ${MAX_IMAGE_BYTES / MIB} MB)` : '';
}

/** Why the daemon would refuse the file as an image attachment; '' when it takes it. */
export function imageRefusal(file: File): string {
  if (!isSupportedImage(file)) return 'not a supported image';
  return sizeRefusal(file);
}

// The files of a clipboard or a drop that the rule takes (supported images unless
// the owner says otherwise). Some browsers list pasted screenshots only as items,
// so those are the fall-back.
export function transferredImages(data: DataTransfer | null | undefined, accepts: FileRule = isSupportedImage): File[] {
  if (!data) return [];
  const files = Array.from(data.files ?? []).filter(accepts);
  if (files.length > 0) return files;
  const fromItems: File[] = [];
  for (const item of Array.from(data.items ?? [])) {
    if (item.kind !== 'file') continue;
    const file = item.getAsFile();
    if (file && accepts(file)) fromItems.push(file);
  }
  return fromItems;
}

// A drop hands over every file it carries, so a dropped PDF shows its
// rejection instead of vanishing; only item-only drops fall back as above.
export function droppedFiles(data: DataTransfer | null | undefined, accepts: FileRule = isSupportedImage): File[] {
  const files = Array.from(data?.files ?? []);
  return files.length > 0 ? files : transferredImages(data, accepts);
}

// Drags of text or links do not light the box up.
export function carriesFiles(data: DataTransfer | null | undefined): boolean {
  return !!data && Array.from(data.types ?? []).includes('Files');
}
