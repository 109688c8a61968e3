export interface UploadedImage {
  id: number;
  filename: string;
}

// A file name as markdown alt text: one line, and no bracket or backslash
// that would end the link early.
function altText(filename: string): string {
  const alt = filename
    .replace(/[\r\n]+/g, ' ')
    .trim()
    .replace(/[[\]\\]/g, (c) => `\\${c}`);
  return alt === '' ? 'image' : alt;
}

// The text to post: what was typed, then one image link per uploaded image.
export function imageLinksBody(text: string, images: readonly UploadedImage[]): string {
  const trimmed = text.trim();
  if (images.length === 0) return trimmed;
  const links = images.map((img) => `![${altText(img.filename)}](/api/attachments/${img.id}/data)`).join('\n\n');
  return trimmed === '' ? links : `${trimmed}\n\n${links}`;
}
