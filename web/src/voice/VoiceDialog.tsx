import { useEffect } from 'react';
import { Button, Modal, Select, Spinner } from '../ui';
import { useVoiceStatus } from './useVoiceStatus';
import type { VoiceRecorder } from './voiceRecorder';

export interface VoiceDialogProps {
  open: boolean;
  onClose: () => void;
  recorder: VoiceRecorder;
}

const WAVE_DELAYS = [0, 0.15, 0.3, 0.12, 0.25];

export function formatElapsed(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

function DownloadGlyph() {
  return (
    <svg width="32" height="32" viewBox="0 0 32 32" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <path d="M16 4v15M10 13l6 6 6-6" />
      <path d="M5 19v8h22v-8" />
    </svg>
  );
}

function MicrophoneGlyph() {
  return (
    <svg width="32" height="32" viewBox="0 0 32 32" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <rect x="11" y="3" width="10" height="17" />
      <path d="M6 15a10 10 0 0 0 20 0M16 25v4M11 29h10" />
    </svg>
  );
}

function Wave() {
  return (
    <div className="voice-dialog__wave" aria-hidden="true">
      {WAVE_DELAYS.map((delay, i) => (
        <span key={i} className="voice-dialog__bar" style={{ animationDelay: `${delay}s` }} />
      ))}
    </div>
  );
}

export function VoiceDialog({ open, onClose, recorder }: VoiceDialogProps) {
  const { state: recorderState, refreshDevices } = recorder;
  const { view, error, install, tryAgain, stopPolling } = useVoiceStatus(open, recorderState);

  // refreshDevices keeps its identity (useVoiceRecorder), so this runs on opening and on
  // every change of the recorder's state only.
  useEffect(() => {
    if (open) void refreshDevices();
  }, [open, recorderState, refreshDevices]);

  const close = () => {
    stopPolling();
    onClose();
  };

  const { devices, selectedDeviceId } = recorder;
  const microphone = (disabled: boolean) =>
    devices.length > 0 && (
      <Select
        label="Microphone"
        className={disabled ? 'voice-dialog__select--disabled' : undefined}
        disabled={disabled}
        options={devices.map((d) => ({ value: d.deviceId, label: d.label }))}
        value={selectedDeviceId || devices[0].deviceId}
        onChange={(e) => recorder.setSelectedDeviceId(e.target.value)}
      />
    );

  let body;
  switch (view) {
    case 'loading':
      body = <Spinner />;
      break;
    case 'needs_install':
      body = (
        <>
          <div className="voice-dialog__glyph">
            <DownloadGlyph />
          </div>
          <p className="voice-dialog__text">
            Voice input requires the Whisper model (~150 MB download). This is a one-time setup.
          </p>
          <Button variant="primary" onClick={() => void install()}>
            Download Model
          </Button>
        </>
      );
      break;
    case 'installing':
      body = (
        <>
          <Spinner />
          <p className="voice-dialog__text">Downloading Whisper model...</p>
          <p className="voice-dialog__hint">This may take a minute on first install</p>
        </>
      );
      break;
    case 'ready':
      body = (
        <>
          <div className="voice-dialog__glyph">
            <MicrophoneGlyph />
          </div>
          <p className="voice-dialog__text">
            Describe your task by voice. Whisper will transcribe it and Claude will structure it into a task.
          </p>
          {microphone(false)}
          <Button variant="primary" onClick={() => void recorder.start(selectedDeviceId || null)}>
            Start Recording
          </Button>
        </>
      );
      break;
    case 'recording':
      body = (
        <>
          <Wave />
          <div className="voice-dialog__elapsed">{formatElapsed(recorder.duration)}</div>
          <p className="voice-dialog__text">Listening...</p>
          {microphone(true)}
          <Button variant="primary" onClick={() => recorder.stop()}>
            Stop Recording
          </Button>
        </>
      );
      break;
    case 'error':
      body = (
        <>
          <p className="voice-dialog__error">{error}</p>
          <div className="voice-dialog__buttons">
            <Button variant="ghost" onClick={close}>
              Close
            </Button>
            <Button variant="primary" onClick={tryAgain}>
              Try Again
            </Button>
          </div>
        </>
      );
      break;
  }

  return (
    <Modal open={open} onClose={close} title="Voice Task" size="sm">
      <div className={`voice-dialog voice-dialog--${view}`}>{body}</div>
    </Modal>
  );
}

export default VoiceDialog;
