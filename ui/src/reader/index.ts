export { Reader, readerKey } from "./Reader";
export { AttachmentList, type AttachmentListProps } from "./AttachmentList";
export { TranslationBar, type TranslationBarProps, type TranslationView } from "./TranslationBar";
export { formatSize } from "./format";
export type {
  AssistantScope,
  PhishHit,
  PhishScore,
  ReaderAttachment,
  ReaderBody,
  ReaderComposeSeed,
  ReaderMessage,
  ReaderProps,
} from "./types";
