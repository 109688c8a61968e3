import { useRef, useState } from 'react';
import { api, errorMessage } from '../../../api/client';
import { RequestStore } from '../../../stores';
import { Button, showError } from '../../../ui';

export interface ApprovalButtonsProps {
  requestId: number;
  onAnswered?: () => void;
}

type Action = 'once' | 'run' | 'deny';

/** Approve once, approve for the whole run, or deny a screen capture. */
export function ApprovalButtons({ requestId, onAnswered }: ApprovalButtonsProps) {
  const [busy, setBusy] = useState<Action | null>(null);
  // The ref closes the gap before the disabled state renders (a fast double click).
  const running = useRef(false);

  const act = async (action: Action) => {
    if (running.current) return;
    running.current = true;
    setBusy(action);
    try {
      if (action === 'deny') await api().denyRequest(requestId);
      else await api().approveRequest(requestId, action);
    } catch (err) {
      showError(action === 'deny' ? 'Deny failed' : 'Approve failed', errorMessage(err));
      return;
    } finally {
      running.current = false;
      setBusy(null);
    }
    onAnswered?.();
    void RequestStore.getState().fetchRequests();
  };

  const disabled = busy !== null;
  return (
    <div className="approval-buttons">
      <Button type="button" size="sm" variant="done" disabled={disabled} onClick={() => void act('once')}>
        Approve
      </Button>
      <Button
        type="button"
        size="sm"
        variant="done"
        className="approval-buttons__run"
        disabled={disabled}
        onClick={() => void act('run')}
      >
        Approve all for run
      </Button>
      <Button
        type="button"
        size="sm"
        variant="danger"
        className="approval-buttons__deny"
        disabled={disabled}
        onClick={() => void act('deny')}
      >
        Deny
      </Button>
    </div>
  );
}
