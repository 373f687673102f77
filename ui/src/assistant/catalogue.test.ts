import { describe, expect, it } from "vitest";
import { PRESETS, PROVIDERS, endpointFor, offeredPresets } from "./catalogue";
import { shownPreset, slotFromPreset } from "./settingsModel";

const count = <T,>(xs: readonly T[], key: (x: T) => string) =>
  xs.reduce<Record<string, number>>((acc, x) => ({ ...acc, [key(x)]: (acc[key(x)] ?? 0) + 1 }), {});

describe("model catalogue", () => {
  it("holds 31 providers and 160 presets with the published split by format and plan", () => {
    expect(PROVIDERS).toHaveLength(31);
    expect(new Set(PROVIDERS.map((p) => p.id)).size).toBe(31);
    expect(PRESETS).toHaveLength(160);
    expect(new Set(PRESETS.map((p) => p.id)).size).toBe(160);
    expect(count(PRESETS, (p) => p.format)).toEqual({ openai_chat: 138, anthropic: 15, openai_responses: 7 });
    expect(count(PRESETS, (p) => p.plan)).toEqual({ api: 121, go: 24, coding: 9, token: 4, agent: 2 });
  });

  it("gives each provider its number of presets and every preset an endpoint of its provider", () => {
    const perProvider: Record<string, number> = {
      deepseek: 4, dashscope: 8, bytedance: 10, zhipu: 4, moonshot: 4, minimax: 5, mimo: 5, gemini: 4, openai: 8, anthropic: 4,
      tencent: 5, openrouter: 12, xai: 3, mistral: 4, groq: 4, together: 4, fireworks: 4, cerebras: 3, nvidia: 3, huggingface: 3,
      baseten: 4, zai: 2, perplexity: 3, opencode: 24, siliconflow: 6, stepfun: 3, longcat: 2, meta: 1, cohere: 4, deepinfra: 5, nebius: 5,
    };
    expect(count(PRESETS, (p) => p.providerId)).toEqual(perProvider);
    expect(PROVIDERS.map((p) => p.id)).toEqual(Object.keys(perProvider));
    for (const p of PRESETS) expect(endpointFor(p.providerId, p.plan, p.format), p.id).toBeDefined();
    for (const p of PROVIDERS) for (const e of p.endpoints) expect(e.apiBase, p.id).toMatch(/^https:\/\//);
    const windows = PRESETS.map((p) => p.contextWindow);
    expect(Math.min(...windows)).toBe(128000);
    expect(Math.max(...windows)).toBe(1050000);
    const byWindow = Object.entries(count(PRESETS, (p) => String(p.contextWindow))).sort((a, b) => b[1] - a[1]);
    expect(byWindow.slice(0, 3).map(([w]) => w)).toEqual(["1000000", "1048576", "262144"]);
  });

  it.each([
    ["deepseek-flash", "DeepSeek V4.1 Flash", "deepseek", "deepseek-flash", "api", "openai_chat", 1000000],
    ["zhipu-coding-plan-claude", "智谱 Coding Plan (Claude)", "zhipu", "glm-5.3", "coding", "anthropic", 1000000],
    ["dashscope-token-plan-openai", "百炼 Token Plan (OpenAI)", "dashscope", "qwen3.8-max", "token", "openai_chat", 1000000],
    ["ark-agent-plan-openai", "方舟 Agent Plan (OpenAI)", "bytedance", "ark-code-latest", "agent", "openai_chat", 200000],
    ["gpt-5.5-responses", "GPT-5.5 (Responses)", "openai", "gpt-5.5", "api", "openai_responses", 1000000],
    ["claude-haiku-4-5", "Claude Haiku 4.5", "anthropic", "claude-haiku-4-5", "api", "anthropic", 200000],
    ["oc-grok-4.7-responses", "Grok 4.7 (Responses · OpenCode Go)", "opencode", "grok-4.7", "go", "openai_responses", 500000],
    ["hf-qwen3-coder-480b", "Qwen3 Coder 480B (HF)", "huggingface", "Qwen/Qwen3-Coder-480B-A35B-Instruct", "api", "openai_chat", 262144],
  ])("keeps the row of %s", (id, name, providerId, modelName, plan, format, contextWindow) => {
    expect(PRESETS.find((p) => p.id === id)).toMatchObject({ name, providerId, modelName, plan, format, contextWindow });
  });

  it("offers no Claude-format preset in the model select", () => {
    expect(offeredPresets("anthropic")).toEqual([]);
    expect(offeredPresets("zhipu").map((p) => p.id)).toEqual(["glm-5.3", "glm-5.3-flash", "zhipu-coding-plan-openai"]);
  });

  it("fills a slot from the coding plan's endpoint but shows the first preset with that model", () => {
    const plan = PRESETS.find((p) => p.id === "zhipu-coding-plan-openai")!;
    const slot = slotFromPreset(plan)!;
    expect(slot).toEqual({ providerId: "zhipu", modelId: "glm-5.3-flash", baseUrl: endpointFor("zhipu", "coding", "openai_chat")!.apiBase, format: "openai_chat" });
    expect(slot.baseUrl).not.toBe(endpointFor("zhipu", "api", "openai_chat")!.apiBase);
    expect(shownPreset(slot)?.name).toBe("GLM-5.3 Flash");
  });

  it("refuses a preset whose provider has no endpoint for it", () => {
    const orphan = { ...PRESETS[0], plan: "coding" as const };
    expect(slotFromPreset(orphan)).toBeNull();
  });
});
