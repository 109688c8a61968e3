export { TaskList, type TaskListProps } from './TaskList';
export { shownTasks, FILTERS, filterInfo, type FilterInfo } from './shownRows';
export { useShownTasks, currentShownTasks } from './useShownTasks';
export { NeedsYouSection, kindWord, type Expansion } from './NeedsYouSection';
export { ReviewCard, ReviewSection, AGENT_CLAMP_CHARS } from './ReviewCard';
export { ActiveAgents } from './ActiveAgents';
export { useRowDrag, DRAG_FILTERS, type RowDragging } from './useRowDrag';
