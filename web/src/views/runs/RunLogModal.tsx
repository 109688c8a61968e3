// The log dialog shared by the runs table and RunLogDialog.
import { useCallback, useRef, useState } from 'react';
import { api, errorMessage } from '../../api/client';
import type { Run } from '../../api/types';
import { copyToClipboard } from '../../lib/clipboard';
import { formatClockTime } from '../../lib/format';
import { isActiveRunStatus } from '../../lib/labels';
import { Button, Modal, showError, showInfo, showSuccess } from '../../ui';
import { RunLogViewer } from './RunLogViewer';
import { isWebAddress } from '../../lib/webAddress';

export function runLogTitle(runId: number, run: Run | undefined): string {
  if (!run) return 'Run Log';
  if (!run.started_at) return `Run #${runId} Log`;
  return `Run #${runId} Log — started ${formatClockTime(run.started_at)}`;
}

/** Copies the command that reattaches a terminal to the run's session; `busy` while under way. */
export function useResumeCopy(): { busy: boolean; copy: (runId: number) => Promise<void> } {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const copy = useCallback(async (runId: number) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      const { command } = await api().getRunResume(runId);
      if (!command) {
        showInfo(`Run #${runId} has no session`, 'It never reported a session id, so there is nothing to resume.');
        return;
      }
      if (await copyToClipboard(command)) showSuccess('Resume command copied', command);
      else showError("Couldn't reach the clipboard", command);
    } catch (err) {
      showError(`Couldn't build a resume command for run #${runId}`, errorMessage(err));
    } finally {
      running.current = false;
      setBusy(false);
    }
  }, []);
  return { busy, copy };
}

export interface RunLogModalProps {
  runId: number;
  /** The run's record; undefined once it left the list. */
  run: Run | undefined;
  onClose: () => void;
  onCancelRun: () => void;
  resumeBusy: boolean;
  onCopyResume: () => void;
}

export function RunLogModal({ runId, run, onClose, onCancelRun, resumeBusy, onCopyResume }: RunLogModalProps) {
  const active = run !== undefined && isActiveRunStatus(run.status);
  const prUrl = run?.pr_url ?? '';
  return (
    <Modal open onClose={onClose} title={runLogTitle(runId, run)} size="lg">
      {run && (
        <div className="run-log-dialog__buttons">
          {active && (
            <Button size="sm" variant="primary" onClick={onCancelRun}>
              Cancel
            </Button>
          )}
          {run.session_id && (
            <Button
              size="sm"
              variant="secondary"
              disabled={resumeBusy}
              title={`Copy the shell command that reattaches to session ${run.session_id}`}
              onClick={onCopyResume}
            >
              {resumeBusy ? 'Copying…' : 'Copy resume cmd'}
            </Button>
          )}
          {prUrl &&
            (isWebAddress(prUrl) ? (
              <a className="run-log-dialog__pr" href={prUrl} target="_blank" rel="noopener noreferrer">
                View PR
              </a>
            ) : (
              <span className="run-log-dialog__pr run-log-dialog__pr--text">{prUrl}</span>
            ))}
        </div>
      )}
      <RunLogViewer runId={runId} live={active} />
    </Modal>
  );
}
