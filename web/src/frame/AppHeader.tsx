import { memo, useEffect } from 'react';
import { daemonReady } from '../api/ready';
import { ConnectionStore, useUsageStore } from '../stores';
import { Button } from '../ui';
import { showError, showSuccess } from '../ui/toasts';
import { copyToClipboard } from '../lib/clipboard';
import { usageSummary, utilisationColour } from './utilisation';

const SUPPORT_EMAIL: string = __SUPPORT_EMAIL__;

function copySupportEmail(): void {
  void copyToClipboard(SUPPORT_EMAIL).then((ok) => {
    if (ok) showSuccess(`Copied ${SUPPORT_EMAIL}`);
    else showError("Couldn't copy email");
  });
}

function MicIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" strokeWidth="1.5" aria-hidden="true">
      <rect x="4.5" y="1" width="5" height="8" />
      <path d="M2.5 6.5a4.5 4.5 0 0 0 9 0M7 11v2.5M4.5 13.5h5" />
    </svg>
  );
}

export interface AppHeaderProps {
  onAddTask: () => void;
  onVoice: () => void;
  recording: boolean;
}

export const AppHeader = memo(function AppHeader({ onAddTask, onVoice, recording }: AppHeaderProps) {
  const usage = useUsageStore((s) => s.usage);
  const colour = utilisationColour(usageSummary(usage).pct);

  useEffect(() => {
    let live = true;
    void daemonReady.then(() => {
      if (live) ConnectionStore.getState().connect();
    });
    return () => {
      live = false;
      ConnectionStore.getState().disconnect();
    };
  }, []);

  return (
    <header className="frame-header">
      <div className="frame-header__brand" style={{ color: colour }}>
        <span className="frame-header__mark" aria-hidden="true">
          <span className="frame-header__mark-h" />
          <span className="frame-header__mark-v" />
        </span>
        <span className="frame-header__word">quorlane</span>
      </div>
      <div className="frame-header__actions">
        <Button variant="ghost" size="sm" title={`Copy ${SUPPORT_EMAIL}`} onClick={copySupportEmail}>
          Help
        </Button>
        <button
          type="button"
          className={`frame-header__voice${recording ? ' frame-header__voice--recording' : ''}`}
          title={recording ? 'Recording... click to view' : 'Voice task'}
          onClick={onVoice}
        >
          <MicIcon />
        </button>
        <Button variant="accent" size="sm" onClick={onAddTask}>
          Add +
        </Button>
      </div>
    </header>
  );
});
