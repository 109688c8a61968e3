import { describe, expect, it } from 'vitest';
import { imageLinksBody, type UploadedImage } from './imageLinks';

const shot: UploadedImage = { id: 7, filename: 'shot.png' };
const other: UploadedImage = { id: 12, filename: 'other.jpg' };

describe('imageLinksBody', () => {
  it.each<[string, string, UploadedImage[], string]>([
    ['text alone is trimmed', '  fix it \n', [], 'fix it'],
    ['blank text without images is empty', '   ', [], ''],
    ['text then a blank line then the link', 'look:', [shot], 'look:\n\n![shot.png](/api/attachments/7/data)'],
    [
      'empty text with two images gives the links alone, a blank line apart',
      '',
      [shot, other],
      '![shot.png](/api/attachments/7/data)\n\n![other.jpg](/api/attachments/12/data)',
    ],
    [
      'a line break becomes one blank and brackets are escaped',
      'x',
      [{ id: 3, filename: 'a\r\n\nb [1].png' }],
      'x\n\n![a b \\[1\\].png](/api/attachments/3/data)',
    ],
    ['backslashes are escaped', '', [{ id: 4, filename: 'c:\\x.png' }], '![c:\\\\x.png](/api/attachments/4/data)'],
    ['surrounding breaks and blanks are trimmed', '', [{ id: 5, filename: '\n pic.png \r' }], '![pic.png](/api/attachments/5/data)'],
    ['an empty alt text reads "image"', '', [{ id: 6, filename: ' \n ' }], '![image](/api/attachments/6/data)'],
  ])('%s', (_name, text, images, expected) => {
    expect(imageLinksBody(text, images)).toBe(expected);
  });
});
