export { TaskForm, type TaskFormProps } from './TaskForm';
