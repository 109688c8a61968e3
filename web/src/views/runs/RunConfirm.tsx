import { ConfirmDialog } from '../../ui';
import { runConfirmTexts, type RunConfirmation } from './runConfirm';

export interface RunConfirmProps {
  /** The question on screen; nothing is shown while it is null. */
  ask: RunConfirmation | null;
  onConfirm: () => void;
  onCancel: () => void;
}

/** The confirmation asked before a run is launched ahead of the queue or killed. */
export function RunConfirm({ ask, onConfirm, onCancel }: RunConfirmProps) {
  if (ask === null) return null;
  return <ConfirmDialog open {...runConfirmTexts(ask)} onConfirm={onConfirm} onCancel={onCancel} />;
}
