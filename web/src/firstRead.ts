// The entry script imports this first, so the task list is on its way while
// React loads and the frame hydrates; the list's first fetch takes the answer.
// Only on the daemon's own page: inside the shell the daemon may still be
// starting, and the frame waits for it before reading.
import { apiBase } from './api/base';
import { readTasksEarly } from './stores/tasks';

if (apiBase === '') readTasksEarly();
