export { agentSections, type AgentSection, type AgentSectionKey } from './agentSections';
export { AgentCommentSections, type AgentCommentSectionsProps } from './AgentCommentSections';
export { CommentThread, type CommentThreadProps } from './CommentThread';
export { CommentComposer, appendTranscript, type CommentComposerProps } from './CommentComposer';
export { DictationButton, type DictationButtonProps } from './DictationButton';
export { AttachmentsPanel, type AttachmentsPanelProps } from './AttachmentsPanel';
