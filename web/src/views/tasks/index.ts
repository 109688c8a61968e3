export { TaskList, type TaskListProps } from './TaskList';
export { shownTasks, FILTERS, filterInfo, type FilterInfo } from './shownRows';
export { useShownTasks, currentShownTasks } from './useShownTasks';
