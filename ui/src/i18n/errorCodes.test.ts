// Every error code the native side can answer a command with has its own text in both dictionaries,
// so that no failure is shown as the generic text (or as a connection failure it is not).
import { describe, expect, it } from "vitest";
import { enUS, zhCN } from ".";

type Tree = { [k: string]: string | Tree };
const own = (dict: unknown, code: string) => typeof (dict as { errors: Tree }).errors[code] === "string";

type Env = Record<string, string | undefined>;
const proc = (globalThis as { process?: { env: Env; cwd: () => string } }).process!;
const env: Env = proc.env;
// The page's tests run in ui/ (npm's and ctest's working directory).
const REPO = `${proc.cwd()}/../`;

type NodeFs = {
  readdirSync: (path: string, opts: { recursive: true }) => string[];
  readFileSync: (path: string, encoding: "utf8") => string;
};
// Node's own modules, reached at run time (the page's build knows no Node types).
const node = <T,>(name: string) => import(/* @vite-ignore */ name as string) as Promise<T>;

// The areas of the native tree that answer the page: command bodies, the assistant layer, the
// mail-center client and the shared error mapping.
const AREAS = ["app", "mail-ai", "libs/mail-core", "libs/mail-smtp"];

/** The native sources of those areas, as text, by their path in the repository. */
async function nativeSources(): Promise<Record<string, string>> {
  const fs = await node<NodeFs>("node:fs");
  const out: Record<string, string> = {};
  for (const area of AREAS)
    for (const rel of fs.readdirSync(REPO + area, { recursive: true }))
      if (/\.(cpp|hpp)$/.test(rel)) out[`${area}/${rel}`] = fs.readFileSync(`${REPO}${area}/${rel}`, "utf8");
  return out;
}

const CODE = String.raw`([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)*)`;
// The places a code is written where an error is made: AppError{"X", …} / AiError{"X", …} and constants
// of those types, failure({"X", …}), return {"X", …} in a function answering an error, the helpers
// that take a code first (err, error, fail, code_text, center_error_message, service).
const MADE_AT = [
  String.raw`\b(?:AppError|AiError)\s*[{(]\s*"${CODE}"`,
  String.raw`\b(?:AppError|AiError)\s+\w+\s*\{\s*"${CODE}"`,
  String.raw`\b(?:failure|unexpected)\s*\(\s*\{\s*"${CODE}"\s*,`,
  String.raw`\breturn\s*\{\s*"${CODE}"\s*,`,
  String.raw`\b(?:err|error|fail|code_text|center_error_message|service)\s*\(\s*"${CODE}"\s*[,)]`,
].map((p) => new RegExp(p, "g"));

/** The codes written where the native sources make an error, each with the files that write it. */
async function codesInSources(): Promise<Map<string, string[]>> {
  const found = new Map<string, string[]>();
  for (const [path, text] of Object.entries(await nativeSources())) {
    // Comments name codes too (and retired ones): only code counts.
    const code = text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/\/\/[^\n]*/g, "");
    for (const re of MADE_AT)
      for (const m of code.matchAll(re)) found.set(m[1], [...(found.get(m[1]) ?? []), path]);
  }
  return found;
}

// The build's code lister (tests/libs/mail-core/error); ctest names it for the page's unit tests.
const LISTER = env.VYR_ERROR_CODES_BIN;

async function codesOfMailLayer(bin: string): Promise<string[]> {
  const cp = await node<{ execFileSync: (file: string, args: string[], opts: { encoding: "utf8" }) => string }>("node:child_process");
  return cp.execFileSync(bin, [], { encoding: "utf8" }).split("\n").filter((l) => l !== "");
}

const missing = (codes: Iterable<string>) => [...codes].filter((c) => !own(zhCN, c) || !own(enUS, c)).sort();

describe("native error codes", () => {
  it("each code a command body, the assistant or the mail center answers has its own text in both languages", async () => {
    const found = await codesInSources();
    // The scan reads every area that answers the page, so a moved tree fails here rather than passing empty.
    for (const area of ["app/ai/", "app/center/", "app/commands/", "mail-ai/", "libs/mail-core/error/"])
      expect([...found.values()].flat().some((p) => p.startsWith(area)), area).toBe(true);
    const without = missing(found.keys()).map((c) => `${c} (${[...new Set(found.get(c))].join(", ")})`);
    expect(without).toEqual([]);
  });

  it.skipIf(!LISTER)("each code of the mail layer (the code table and the mapping to user errors) has its own text", async () => {
    const codes = await codesOfMailLayer(LISTER!);
    // The table's 21 names and the codes of the sentinels and of a refused recipient.
    expect(codes.length).toBeGreaterThanOrEqual(21);
    expect(missing(codes)).toEqual([]);
  });
});
