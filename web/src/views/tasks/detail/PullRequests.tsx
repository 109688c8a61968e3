// The task page's list of pull requests and the two actions on them.
import { useState } from 'react';
import { api, errorMessage } from '../../../api/client';
import type { TaskPR } from '../../../api/types';
import { prDisplayState, prLabel, prStateColour } from '../../../lib/prs';
import { theme } from '../../../lib/theme';
import { TaskStore } from '../../../stores';
import { Button, showError } from '../../../ui';
import { PrAnchor } from '../row/PrAnchor';

// Asks gh for the states of the task's pull requests, with its busy flag.
export function usePrRefresh(taskId: number): [busy: boolean, refresh: () => Promise<void>] {
  const [busy, setBusy] = useState(false);
  const refresh = async () => {
    setBusy(true);
    try {
      await api().refreshTaskPRs(taskId);
      await TaskStore.getState().fetchTasks();
    } catch (err) {
      showError("Couldn't refresh PR status", errorMessage(err));
    } finally {
      setBusy(false);
    }
  };
  return [busy, refresh];
}

export interface PrActionsProps {
  refreshing: boolean;
  checkingOut: boolean;
  onRefresh: () => void;
  onCheckout: () => void;
  /** The closing strip repeats the buttons without them. */
  tooltips: boolean;
}

export function PrActions({ refreshing, checkingOut, onRefresh, onCheckout, tooltips }: PrActionsProps) {
  return (
    <span className="taskdetail__pr-actions">
      <Button
        type="button"
        size="sm"
        variant="secondary"
        disabled={refreshing}
        title={tooltips ? "Ask gh for each PR's current state" : undefined}
        onClick={onRefresh}
      >
        {refreshing ? 'Probing…' : 'Refresh status'}
      </Button>
      <Button
        type="button"
        size="sm"
        variant="secondary"
        disabled={checkingOut}
        title={tooltips ? 'Check these branches out in your local clones under base_code_dir' : undefined}
        onClick={onCheckout}
      >
        {checkingOut ? 'Checking out…' : 'Checkout'}
      </Button>
    </span>
  );
}

export function PullRequestRows({ prs }: { prs: TaskPR[] }) {
  return (
    <div className="taskdetail__pr-rows">
      {prs.map((pr, i) => {
        const state = prDisplayState(pr);
        const colour = { color: theme[prStateColour(state)] };
        return (
          <PrAnchor key={`${pr.id}-${i}`} pr={pr} className="taskdetail__pr-row">
            <span className="taskdetail__pr-repo">{pr.repo || '—'}</span>
            <span className="taskdetail__pr-branch">{pr.branch || '—'}</span>
            <span className="taskdetail__pr-state" style={colour}>
              {state === 'unknown' ? '—' : state}
            </span>
            <span className="taskdetail__pr-label" style={colour}>
              {prLabel(pr, 'View PR')} ↗
            </span>
          </PrAnchor>
        );
      })}
    </div>
  );
}
