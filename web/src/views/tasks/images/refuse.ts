import { showError } from '../../../ui';
import { sizeRefusal } from './imageFiles';

/**
 * For owners without chips: a file over the daemon's limit is refused where it
 * was picked, with the toast its upload would have ended in (the daemon's own
 * words). True when refused.
 */
export function refusedForSize(file: File): boolean {
  const reason = sizeRefusal(file);
  if (reason === '') return false;
  showError(`Couldn't upload ${file.name}`, `file ${reason}`);
  return true;
}
