import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { api, errorMessage } from '../api/client';
import type { VoiceRecorderSnapshot } from './voiceRecorder';

/** What the voice dialog shows. */
export type VoiceView = 'loading' | 'needs_install' | 'installing' | 'ready' | 'recording' | 'error';

export interface VoiceDialogState {
  view: VoiceView;
  /** The message of the error view; '' otherwise. */
  error: string;
  /** Asks the daemon to install the model, then reads its status every 2 s until ready or failed. */
  install: () => Promise<void>;
  /** Reads the status once more, after an error. */
  tryAgain: () => void;
  /** Ends the polling at once (closing the dialog). */
  stopPolling: () => void;
}

const POLL_MS = 2000;

// The speech-to-text tool's state as the voice dialog shows it. Each opening,
// and each change of the recorder's state while open, reads the status once
// (or shows the recording); only an install of the dialog's own polls. Closing
// and unmounting end the polling.
export function useVoiceStatus(open: boolean, recorderState: VoiceRecorderSnapshot['state']): VoiceDialogState {
  const [view, setView] = useState<VoiceView>('loading');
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

  useEffect(() => {
    if (!open) {
      stopPolling();
      return;
    }
    setError('');
    if (recorderState === 'recording') setView('recording');
    else void readStatus();
  }, [open, recorderState, readStatus, stopPolling]);

  useEffect(() => stopPolling, [stopPolling]);

  const install = useCallback(async () => {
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
  }, [readStatus, stopPolling]);

  const tryAgain = useCallback(() => {
    setError('');
    void readStatus();
  }, [readStatus]);

  return { view, error, install, tryAgain, stopPolling };
}
