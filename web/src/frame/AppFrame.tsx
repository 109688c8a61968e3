import { useCallback, useEffect, useRef, useState } from 'react';
import { ConfigStore, TaskStore, useConfigStore, useTaskStore } from '../stores';
import { ToastStack } from '../ui';
import { ViewSlot, lazyView } from '../ui/ViewSlot';
import { taskLabel } from '../lib/labels';
import { TourStore, useTourStore } from '../tour/store';
import { TOUR_STEPS } from '../tour/steps';
import { RunConfirm } from '../views/runs/RunConfirm';
import { TaskList } from '../views/tasks/TaskList';
import { AppHeader } from './AppHeader';
import { BurnBar } from './BurnBar';
import { WeeklyBar } from './WeeklyBar';
import { ShortcutHelp } from './ShortcutHelp';
import { handOffRecording } from './handOff';
import { useFirstLoad, useFocusKeeper, useFocusRefresh, useFrameKeys, useLinkRouter, useVoiceOpen } from './pageEffects';
import { VoiceDialogSlot, useVoiceRecorder } from './voice';
import { TABS, type Tab } from './tabs';

const RunsView = lazyView(() => import('../views/runs/RunsView'));
const UsageView = lazyView(() => import('../views/usage/UsageView'));
const ConfigView = lazyView(() => import('../views/config/ConfigView'));
const OnboardingTour = lazyView(() => import('../tour/OnboardingTour'));

function closeTaskPage(): void {
  TaskStore.getState().selectTask(null);
}

function saveOnboardingDone(): void {
  // A failed save only means the tour offers itself again on the next load.
  ConfigStore.getState()
    .setConfigValue('onboarding_completed', true)
    .catch(() => {});
}

export function AppFrame() {
  const [tab, setTab] = useState<Tab>('tasks');
  const [addRequested, setAddRequested] = useState(0);
  const [helpOpen, setHelpOpen] = useState(false);
  const [focusIndex, setFocusIndex] = useState(-1);
  const [runNowTaskId, setRunNowTaskId] = useState<number | null>(null);
  const [voiceOpen, setVoiceOpen] = useState(false);
  const recorder = useVoiceRecorder();

  const config = useConfigStore((s) => s.config);
  const tourOpen = useTourStore((s) => s.open);
  const tourStep = useTourStore((s) => s.step);

  const switchTab = useCallback((next: Tab) => {
    setTab(next);
    if (next === 'tasks') {
      closeTaskPage();
      TaskStore.getState().setFilter('active');
    }
    setFocusIndex(-1);
  }, []);

  const startNewTask = useCallback(() => {
    setTab('tasks');
    closeTaskPage();
    setAddRequested((n) => n + 1);
  }, []);

  const openVoice = useCallback(() => setVoiceOpen(true), []);

  // The frame's state as the page-wide handlers read it.
  const frameRef = useRef({ tab, helpOpen, focusIndex });
  useEffect(() => {
    frameRef.current = { tab, helpOpen, focusIndex };
  });

  useLinkRouter();
  useFocusKeeper();
  useFrameKeys(frameRef, {
    setHelpOpen,
    closeTaskPage,
    startNewTask,
    setFocusIndex,
    switchTab,
    askRunNow: setRunNowTaskId,
  });
  useVoiceOpen(openVoice);
  useFirstLoad();
  useFocusRefresh();

  // The tour decides once per page load, on the first configuration that arrives.
  useEffect(() => {
    if (config) TourStore.getState().autoStart(config.onboarding_completed === true, frameRef.current.tab);
  }, [config]);

  // A tour step that names a tab shows it; on "tasks" the list's anchors need the list.
  useEffect(() => {
    if (!tourOpen) return;
    const stepTab = TOUR_STEPS[tourStep]?.tab;
    if (!stepTab) return;
    setTab(stepTab);
    setFocusIndex(-1);
    if (stepTab === 'tasks') closeTaskPage();
  }, [tourOpen, tourStep]);

  const dismissTour = useCallback(() => {
    const { returnTab, close } = TourStore.getState();
    close();
    if (returnTab) {
      setTab(returnTab);
      setFocusIndex(-1);
    }
    saveOnboardingDone();
  }, []);

  // Each finished recording is handed over at once; the dialog closes without waiting.
  const { audioBlob, reset } = recorder;
  useEffect(() => {
    if (!audioBlob) return;
    void handOffRecording(audioBlob);
    reset();
    setVoiceOpen(false);
  }, [audioBlob, reset]);

  // Selected slices rather than the list: a task event re-renders the frame only when
  // the confirmation's own task changes.
  const runNowLabel = useTaskStore((s) => {
    const task = runNowTaskId === null ? undefined : s.tasks.find((t) => t.id === runNowTaskId);
    return task ? taskLabel(task) : null;
  });
  const closeRunNow = () => setRunNowTaskId(null);

  return (
    <div className="frame">
      <AppHeader onAddTask={startNewTask} onVoice={openVoice} recording={recorder.state === 'recording'} />
      <BurnBar />
      <nav className="frame-tabs" data-tour="tabs">
        {TABS.map((t) => (
          <button
            key={t.id}
            type="button"
            className={`frame-tabs__tab${t.id === tab ? ' frame-tabs__tab--current' : ''}`}
            onClick={() => switchTab(t.id)}
          >
            {t.label}
          </button>
        ))}
      </nav>
      <main className="frame-content">
        {tab === 'tasks' && <TaskList addRequested={addRequested} focusIndex={focusIndex} />}
        {/* The anchors stand outside the lazy views, so the tour finds them at once. */}
        {tab === 'runs' && (
          <div className="frame-panel" data-tour="runs-panel">
            <ViewSlot>
              <RunsView />
            </ViewSlot>
          </div>
        )}
        {tab === 'usage' && (
          <div className="frame-column" data-tour="usage-panel">
            <ViewSlot>
              <UsageView />
            </ViewSlot>
          </div>
        )}
        {tab === 'config' && (
          <div className="frame-column" data-tour="config-panel">
            <ViewSlot>
              <ConfigView />
            </ViewSlot>
          </div>
        )}
      </main>
      <WeeklyBar />
      <RunConfirm
        ask={runNowLabel === null ? null : { action: 'run-now', taskLabel: runNowLabel }}
        onConfirm={() => {
          if (runNowTaskId !== null) void TaskStore.getState().runNow(runNowTaskId);
          closeRunNow();
        }}
        onCancel={closeRunNow}
      />
      <VoiceDialogSlot open={voiceOpen} onClose={() => setVoiceOpen(false)} recorder={recorder} />
      <ToastStack />
      <ShortcutHelp open={helpOpen} onClose={() => setHelpOpen(false)} />
      {tourOpen && (
        <ViewSlot failed={null}>
          <OnboardingTour
            open={tourOpen}
            step={tourStep}
            onNext={() => TourStore.getState().next()}
            onBack={() => TourStore.getState().back()}
            onGoTo={(n) => TourStore.getState().goTo(n)}
            onDismiss={dismissTour}
          />
        </ViewSlot>
      )}
    </div>
  );
}
