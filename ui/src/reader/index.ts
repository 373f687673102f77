export { Reader } from "./Reader";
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
