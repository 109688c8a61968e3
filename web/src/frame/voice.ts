import { Suspense, createElement, lazy, useState } from 'react';
import type { VoiceDialogProps } from '../voice/VoiceDialog';

export { useVoiceRecorder, type VoiceRecorder } from '../voice/voiceRecorder';
export type { VoiceDialogProps };

// The dialog is its own chunk, fetched the first time it opens; after that it stays mounted
// so that it keeps the view it last showed.
const VoiceDialog = lazy(() => import('../voice/VoiceDialog'));

export function VoiceDialogSlot(props: VoiceDialogProps) {
  const [opened, setOpened] = useState(false);
  if (props.open && !opened) setOpened(true);
  if (!props.open && !opened) return null;
  return createElement(Suspense, { fallback: null }, createElement(VoiceDialog, props));
}
