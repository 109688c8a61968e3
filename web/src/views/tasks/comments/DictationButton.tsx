import { useEffect, useRef, useState } from 'react';
import { api, errorMessage } from '../../../api/client';
import { Button, Spinner, showError } from '../../../ui';
import { useVoiceRecorder } from '../../../voice/voiceRecorder';

export interface DictationButtonProps {
  onTranscript: (text: string) => void;
  disabled?: boolean;
}

function MicrophoneIcon() {
  return (
    <svg
      className="dictation__icon"
      width="14"
      height="14"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="2"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      <rect x="9" y="2" width="6" height="12" rx="3" />
      <path d="M5 10v1a7 7 0 0 0 14 0v-1" />
      <path d="M12 18v4" />
      <path d="M8 22h8" />
    </svg>
  );
}

export function DictationButton({ onTranscript, disabled = false }: DictationButtonProps) {
  const recorder = useVoiceRecorder();
  const [transcribing, setTranscribing] = useState(false);
  // The latest callback and recorder, for the transcription that finishes later.
  const latest = useRef({ onTranscript, recorder });
  useEffect(() => {
    latest.current = { onTranscript, recorder };
  });
  const handled = useRef<Blob | null>(null);

  const { state, audioBlob } = recorder;
  useEffect(() => {
    if (state !== 'stopped' || audioBlob === null || handled.current === audioBlob) return;
    handled.current = audioBlob;
    setTranscribing(true);
    api()
      .transcribeAudio(audioBlob)
      .then(
        (answer) => latest.current.onTranscript(answer.text),
        (err: unknown) => showError('Transcription failed', errorMessage(err)),
      )
      .finally(() => {
        setTranscribing(false);
        latest.current.recorder.reset();
      });
  }, [state, audioBlob]);

  const recording = state === 'recording';
  const click = () => {
    if (recording) {
      recorder.stop();
    } else if (state === 'idle') {
      // The default microphone; a refused microphone leaves the recorder idle.
      void recorder.start();
    }
  };

  const tooltip = recording ? 'Stop dictation' : transcribing ? 'Transcribing...' : 'Dictate with voice';
  return (
    <Button
      type="button"
      variant="ghost"
      size="sm"
      className={`dictation${recording ? ' dictation--recording' : ''}`}
      title={tooltip}
      aria-label={tooltip}
      // A recording that runs can always be stopped.
      disabled={transcribing || (disabled && !recording)}
      onClick={click}
    >
      {transcribing ? <Spinner size="sm" /> : <MicrophoneIcon />}
    </Button>
  );
}
