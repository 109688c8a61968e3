export {
  plainExcerpt,
  requestHeadline,
  requestOrder,
  parseDemoBrief,
  type DemoBrief,
  type RevivalSteps,
} from './requestText';
export { RequestPanel, RequestItem, type RequestPanelProps, type RequestItemProps } from './RequestPanel';
export { RequestBody, type RequestBodyProps } from './RequestBody';
export { ReplyBox, type ReplyBoxProps } from './ReplyBox';
export { ApprovalButtons, type ApprovalButtonsProps } from './ApprovalButtons';
export { ResultPicker, type ResultPickerProps, type DemoResult } from './ResultPicker';
