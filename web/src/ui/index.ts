export { Button, type ButtonProps, type ButtonSize, type ButtonVariant } from './Button';
export {
  Input,
  Textarea,
  Select,
  type InputProps,
  type TextareaProps,
  type SelectProps,
  type SelectOption,
} from './fields';
export { Badge, type BadgeProps } from './Badge';
export { Card, CardBody } from './Card';
export { Modal, dialogFocus, type ModalProps } from './Modal';
export { ConfirmDialog, type ConfirmDialogProps } from './ConfirmDialog';
export { Spinner, type SpinnerProps } from './Spinner';
export { Switch, type SwitchProps } from './Switch';
export { useChoice, type ChoiceHandlers } from './choice';
export { ToastStack } from './ToastStack';
export { MarkdownBlock, type MarkdownBlockProps } from './MarkdownBlock';
export { openDialogCount } from './dialogStack';
export {
  ToastStore,
  useToastStore,
  showSuccess,
  showError,
  showInfo,
  type Toast,
  type ToastKind,
  type ToastState,
} from './toasts';
