import { useMemo } from 'react';

// What the frame reads of its recorder: state is "recording" while it records, audioBlob
// the finished recording once there is one.
export interface VoiceRecorder {
  state: 'idle' | 'recording' | 'stopped';
  audioBlob: Blob | null;
  reset: () => void;
}

// The frame's recorder. Until the voice dialog exists nothing records, so it stays idle.
export function useVoiceRecorder(): VoiceRecorder {
  return useMemo(() => ({ state: 'idle', audioBlob: null, reset: () => {} }), []);
}

export interface VoiceDialogProps {
  open: boolean;
  onClose: () => void;
  recorder: VoiceRecorder;
}

// Where the voice dialog goes; it arrives with the recorder, so for now an open request
// shows nothing.
export function VoiceDialogSlot(props: VoiceDialogProps): null {
  void props;
  return null;
}
