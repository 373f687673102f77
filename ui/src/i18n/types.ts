import type { zhCN } from "./zh-CN";

export type { Locale } from "../ipc/storage";

/** The shape every dictionary shares: the Chinese tree with each text widened to a string. */
type Widen<T> = T extends string ? string : { [K in keyof T]: Widen<T[K]> };
export type Dictionary = Widen<typeof zhCN>;

export type TranslateValues = Record<string, unknown>;
