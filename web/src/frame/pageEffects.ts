// The frame's page-wide effects, one hook per concern, in the order the frame
// installs them. Each is installed once per mounted frame.
import { useEffect, type RefObject } from 'react';
import type { Task } from '../api/types';
import { installExternalLinkRouter } from '../api/links';
import { daemonReady } from '../api/ready';
import { ConfigStore, RequestStore, TaskStore, UsageStore, changeStatusWithToast, voiceOpenEvent } from '../stores';
import { TourStore } from '../tour/store';
import { openDialogCount } from '../ui/dialogStack';
import { installFocusKeeper } from '../ui/focusReturn';
import { currentShownTasks } from '../views/tasks/useShownTasks';
import { handleFrameKey, type KeyContext } from './keys';

export function useLinkRouter(): void {
  useEffect(() => installExternalLinkRouter(document), []);
}

// Focus that leaves with its control goes to the task the control belonged to.
export function useFocusKeeper(): void {
  useEffect(() => installFocusKeeper(document), []);
}

/** What the key handler reads of the frame at the moment of a key press. */
export type FrameKeyState = Pick<KeyContext, 'tab' | 'helpOpen' | 'focusIndex'>;

/** What the keys do to the frame; each must keep its identity across renders. */
export type FrameKeyActions = Pick<
  KeyContext,
  'setHelpOpen' | 'closeTaskPage' | 'startNewTask' | 'setFocusIndex' | 'switchTab' | 'askRunNow'
>;

// The handler is installed once; it reads the frame's state through the ref.
export function useFrameKeys(frame: RefObject<FrameKeyState>, actions: FrameKeyActions): void {
  const { setHelpOpen, closeTaskPage, startNewTask, setFocusIndex, switchTab, askRunNow } = actions;
  useEffect(() => {
    const onKey = (ev: KeyboardEvent) => {
      const { tab, helpOpen, focusIndex } = frame.current;
      const ctx: KeyContext = {
        tourOpen: TourStore.getState().open,
        dialogOpen: openDialogCount() > 0,
        activeElement: document.activeElement,
        submitTarget: () => document.querySelector<HTMLElement>('[data-keyboard-submit]'),
        tab,
        helpOpen,
        selectedTask: TaskStore.getState().selectedTask,
        focusIndex,
        rows: currentShownTasks(),
        setHelpOpen,
        closeTaskPage,
        startNewTask,
        setFocusIndex,
        openTask: (task: Task) => TaskStore.getState().selectTask(task),
        switchTab,
        setFilter: (filter) => TaskStore.getState().setFilter(filter),
        changeStatus: (id, status) => void changeStatusWithToast(id, status),
        askRunNow,
      };
      handleFrameKey(ev, ctx);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [frame, setHelpOpen, closeTaskPage, startNewTask, setFocusIndex, switchTab, askRunNow]);
}

// The daemon asks for the voice dialog through its event stream (the desk device's button).
export function useVoiceOpen(open: () => void): void {
  useEffect(() => {
    window.addEventListener(voiceOpenEvent, open);
    return () => window.removeEventListener(voiceOpenEvent, open);
  }, [open]);
}

const refreshRequests = () => void RequestStore.getState().fetchRequests();

// Everything the frame shows is read once the daemon answers.
export function useFirstLoad(): void {
  useEffect(() => {
    let live = true;
    void daemonReady.then(() => {
      if (!live) return;
      refreshRequests();
      void UsageStore.getState().fetchUsage();
      void UsageStore.getState().fetchStatus();
      void TaskStore.getState().fetchTasks();
      void ConfigStore.getState().fetchConfig();
    });
    return () => {
      live = false;
    };
  }, []);
}

// Coming back to the page reads the pending requests again, from the first load on.
export function useFocusRefresh(): void {
  useEffect(() => {
    let live = true;
    // A listener of this frame's own, so that its removal leaves any other alone.
    const onFocus = () => refreshRequests();
    const onVisibility = () => {
      if (document.visibilityState !== 'hidden') refreshRequests();
    };
    void daemonReady.then(() => {
      if (!live) return;
      window.addEventListener('focus', onFocus);
      document.addEventListener('visibilitychange', onVisibility);
    });
    return () => {
      live = false;
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, []);
}
