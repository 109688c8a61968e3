import { useMemo } from 'react';
import type { HumanRequest } from '../../../api/types';
import { useRequestStore } from '../../../stores';
import { RequestBody } from './RequestBody';
import { requestHeadline, requestOrder } from './requestText';

const KIND_PREFIX: Record<string, string> = { demo: 'Demo: ', capture_approval: 'Capture: ' };

export interface RequestItemProps {
  request: HumanRequest;
  onAnswered?: () => void;
}

export function RequestItem({ request, onAnswered }: RequestItemProps) {
  const prefix = Object.hasOwn(KIND_PREFIX, request.kind) ? KIND_PREFIX[request.kind] : '';
  return (
    <div className="request-item">
      <div className="request-item__headline">
        {prefix}
        {requestHeadline(request)}
        {request.live && <span className="request-live">LIVE</span>}
      </div>
      <RequestBody request={request} onAnswered={onAnswered} />
    </div>
  );
}

export interface RequestPanelProps {
  taskId: number;
  /** The task waits for an answer (status "awaiting_human"). */
  waiting: boolean;
  onAnswered?: () => void;
}

/** The pending requests of one task, on its page. */
export function RequestPanel({ taskId, waiting, onAnswered }: RequestPanelProps) {
  const pending = useRequestStore((s) => s.pending);
  const requests = useMemo(() => requestOrder(pending.filter((r) => r.task_id === taskId)), [pending, taskId]);
  if (requests.length === 0) return null;
  return (
    <section className="request-panel">
      <h3 className="request-panel__heading">
        {waiting ? 'Waiting for you' : 'Needs attention'} ({requests.length})
      </h3>
      {requests.map((r) => (
        <RequestItem key={r.id} request={r} onAnswered={onAnswered} />
      ))}
    </section>
  );
}
