import type { Tab } from '../frame/tabs';

export interface TourFact {
  label: string;
  description: string;
}

export interface TourStep {
  id: string;
  title: string;
  body: readonly string[];
  facts?: readonly TourFact[];
  tab?: Tab;
  anchor?: string;
}

export const TOUR_STEPS: readonly TourStep[] = [
  {
    id: 'welcome',
    tab: 'tasks',
    title: 'Welcome to quorlane',
    body: [
      'quorlane keeps an ordered queue of coding tasks and spends your Claude Code subscription on them automatically — launching agents the moment your rate-limit window has room.',
      'This tour takes about a minute. You can replay it any time from the Config tab.',
    ],
  },
  {
    id: 'burn-bar',
    anchor: 'burn-bar',
    title: 'The burn bar',
    body: [
      'This is your 5-hour session window: percent consumed, and a countdown to the next reset. It turns red when the window is spent.',
      'The scheduler watches this number. Tasks launch while there is headroom and stop once the window saturates or is about to close.',
    ],
  },
  {
    id: 'tabs',
    anchor: 'tabs',
    title: 'Four tabs',
    body: ['Everything lives behind these four tabs — press 1–4 to jump between them.'],
    facts: [
      { label: 'Tasks', description: 'the queue you control' },
      { label: 'Runs', description: 'agent executions and their logs' },
      { label: 'Usage', description: 'burn history, forecast, scheduler state' },
      { label: 'Config', description: 'thresholds, accounts, this tutorial' },
    ],
  },
  {
    id: 'add-task',
    tab: 'tasks',
    anchor: 'add-task',
    title: 'Write a task',
    body: [
      'A task is a title plus a prompt — the same thing you would type into Claude Code, written so an agent can finish it unattended.',
      'Set a repo path and quorlane creates an isolated git worktree for the run. Leave it blank and the agent picks its own working directory (name the repo in the prompt).',
    ],
  },
  {
    id: 'queue',
    tab: 'tasks',
    anchor: 'task-list',
    title: 'Order the queue',
    body: [
      'Drag tasks to reorder them — the scheduler launches from the top down, up to your parallel limit.',
      'Queued tasks are eligible to run now; backlog tasks sit out until you promote them. Interrupted tasks come back as resumable and pick up their old session.',
    ],
  },
  {
    id: 'runs',
    tab: 'runs',
    anchor: 'runs-panel',
    title: 'Watch the agents',
    body: [
      'Every launch is a run: live streamed logs, tool calls, cost, and turn count.',
      'If a run hits the rate limit or times out, quorlane marks it resumable and retries it in the next window instead of losing the work.',
    ],
  },
  {
    id: 'review',
    tab: 'tasks',
    anchor: 'task-list',
    title: 'Review the output',
    body: [
      'A successful run pushes a branch and opens a draft PR, then the task moves to the review queue at the top of the Tasks tab.',
      'Open the task and leave a comment to send follow-up instructions — the next run reads them, on the same branch.',
    ],
  },
  {
    id: 'usage',
    tab: 'usage',
    anchor: 'usage-panel',
    title: 'Know your burn',
    body: [
      'The Usage tab tracks the 5-hour and 7-day windows, daily spend, and per-model weekly limits.',
      'The status panel below shows what the scheduler is doing right now: what is running, what is blocked, and the ETA for everything queued.',
    ],
  },
  {
    id: 'config',
    tab: 'config',
    anchor: 'config-panel',
    title: 'Tune it, then let it run',
    body: [
      'A few keys are worth knowing: parallel_n is how many agents run at once, util_threshold and sevenday_threshold decide when quorlane stops burning the 5-hour and 7-day windows, and model is the model tasks run with unless they name their own.',
      'Accounts below let you pin quorlane to a specific Claude Code login. And Tutorial replays this tour whenever you want it.',
    ],
  },
  {
    id: 'done',
    tab: 'tasks',
    title: "You're set",
    body: [
      'Queue a task, leave quorlane running, and it will spend each window for you.',
      'Press ? at any time for keyboard shortcuts.',
    ],
  },
];

export const LAST_STEP = TOUR_STEPS.length - 1;
