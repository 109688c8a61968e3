import { createElement, useState } from 'react';
import { ViewSlot, lazyView } from '../ui/ViewSlot';
import type { VoiceDialogProps } from '../voice/VoiceDialog';

export { useVoiceRecorder, type VoiceRecorder } from '../voice/voiceRecorder';
export type { VoiceDialogProps };

// The dialog is its own chunk, fetched the first time it opens; after that it stays mounted
// so that it keeps the view it last showed.
const VoiceDialog = lazyView(() => import('../voice/VoiceDialog'));

export function VoiceDialogSlot(props: VoiceDialogProps) {
  const [opened, setOpened] = useState(false);
  if (props.open && !opened) setOpened(true);
  if (!props.open && !opened) return null;
  return createElement(ViewSlot, {
    dialog: { open: props.open, title: 'Voice Task', onClose: props.onClose },
    children: createElement(VoiceDialog, props),
  });
}
