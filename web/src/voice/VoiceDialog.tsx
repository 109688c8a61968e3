import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { api, errorMessage } from '../api/client';
import { Button, Modal, Select, Spinner } from '../ui';
import type { VoiceRecorder } from './voiceRecorder';

export interface VoiceDialogProps {
  open: boolean;
  onClose: () => void;
  recorder: VoiceRecorder;
}

type View = 'loading' | 'needs_install' | 'installing' | 'ready' | 'recording' | 'error';

const POLL_MS = 2000;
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
  const [view, setView] = useState<View>('loading');
  const [error, setError] = useState('');
  const poll = useRef<ReturnType<typeof setInterval> | null>(null);
  const openRef = useRef(open);
  useLayoutEffect(() => {
    openRef.current = open;
  });

  const stopPolling = useCallback(() => {
    if (poll.current !== null) clearInterval(poll.current);
    poll.current = null;
  }, []);

  const readStatus = useCallback(async () => {
    try {
      const { state, message } = await api().voiceStatus();
      switch (state) {
        case 'ready':
          stopPolling();
          setView('ready');
          break;
        case 'installing':
        case 'checking':
          setView('installing');
          break;
        case 'unavailable':
        case 'unknown':
          setView('needs_install');
          break;
        case 'error':
          stopPolling();
          setError(message || 'Installation failed');
          setView('error');
          break;
      }
    } catch (err) {
      setError(errorMessage(err));
      setView('error');
    }
  }, [stopPolling]);

  // refreshDevices keeps its identity (useVoiceRecorder), so this runs on opening and on
  // every change of the recorder's state only.
  const { state: recorderState, refreshDevices } = recorder;
  useEffect(() => {
    if (!open) {
      stopPolling();
      return;
    }
    setError('');
    if (recorderState === 'recording') setView('recording');
    else void readStatus();
    void refreshDevices();
  }, [open, recorderState, readStatus, refreshDevices, stopPolling]);

  useEffect(() => stopPolling, [stopPolling]);

  const close = () => {
    stopPolling();
    onClose();
  };

  const install = async () => {
    setView('installing');
    setError('');
    try {
      await api().voiceInstall();
    } catch (err) {
      setError(errorMessage(err));
      setView('error');
      return;
    }
    stopPolling();
    if (openRef.current) poll.current = setInterval(() => void readStatus(), POLL_MS);
  };

  const tryAgain = () => {
    setError('');
    void readStatus();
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
