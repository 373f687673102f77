export { ComposerForm, AUTOSAVE_MS, isEmptySnapshot } from "./ComposerForm";
export {
  LocalComposerDialog,
  localComposerScope,
  type LocalComposerAccount,
  type LocalComposerDialogProps,
} from "./LocalComposer";
export {
  chooseAccount,
  findResumableDraft,
  forwardSeed,
  forwardSubject,
  keyComposeState,
  newDraftId,
  openLocalComposer,
  replySeed,
  replySubject,
  resolveComposeState,
  type QuotedMessage,
  type SeedAccount,
} from "./seeds";
export type {
  ComposeSeed,
  ComposeState,
  ComposerAccount,
  ComposerAttachment,
  ComposerCapabilities,
  ComposerFormHandle,
  ComposerFormProps,
  ComposerSnapshot,
  LocalDraft,
  SendOutcome,
} from "./types";
