// The records of the settings, monitor and tools pages, and the bound operations they call, added
// to the bridge's table of operations.
import { call, on } from '../../bridge/client';
import type { ThemeColors } from '../../bridge/types';

export interface ProviderField {
  key: string;
  label: string;
  secret?: boolean;
  required?: boolean;
  default?: string;
  placeholder?: string;
  help?: string;
}

export interface ProviderInfo {
  id: string;
  title: string;
  blurb?: string;
  needsKey: boolean;
  envKey?: string;
  defaultBaseUrl?: string;
  recommendedModel?: string;
  fields?: ProviderField[];
  suggestedModels?: { id: string; name: string }[];
}

export interface ProviderCred {
  APIKey?: string;
  BaseURL?: string;
}

export interface LLMConfig {
  Provider?: string;
  BaseURL?: string;
  APIKey?: string;
  Model?: string;
  Temperature?: number;
  Profiles?: Record<string, ProviderCred>;
  Masked?: boolean;
}

export interface AppearanceConfig {
  Mode?: string;
  Colors?: ThemeColors;
}

export interface FullConfig {
  DataDir?: string;
  WorkspaceDir?: string;
  LLM?: LLMConfig;
  Agent?: { ThinkingLevel?: string; AutoApproveTools?: boolean; MaxTurns?: number };
  System?: { OS?: string; GlobalTools?: boolean; ComputerUse?: boolean };
  Appearance?: AppearanceConfig;
  SecretError?: string;
}

export interface SessionUsage {
  sessionId: string;
  title?: string;
  input?: number;
  output?: number;
  cacheRead?: number;
  cacheWrite?: number;
  reasoning?: number;
  requests?: number;
  updatedAt?: string;
}

export interface UsageSummary {
  totalInput?: number;
  totalOutput?: number;
  totalCacheRead?: number;
  totalCacheWrite?: number;
  totalReasoning?: number;
  requestCount?: number;
  sessions?: SessionUsage[] | null;
}

export interface Playbook {
  id: string;
  name: string;
  slug?: string;
  version?: number;
  source?: string;
  enabled?: boolean;
  completionCriteria?: string;
  body?: string;
  path?: string;
}

export interface MemorySnapshot {
  user?: string;
  playbooks?: Playbook[] | null;
}

export interface SkillInfo {
  name: string;
  description?: string;
  category?: string;
  relPath?: string;
  readPath?: string;
  enabled: boolean;
}

export interface DeskTool {
  id: string;
  name: string;
  description: string;
  steps?: string[];
  requiresAdmin?: boolean;
  available: boolean;
  unavailableReason?: string;
}

declare module '../../bridge/types' {
  interface Ops {
    ListLLMProviders: { args: []; result: ProviderInfo[] | null };
    SaveLLMConfig: { args: [cfg: LLMConfig]; result: null };
    SaveAppearance: { args: [a: AppearanceConfig]; result: null };
    SetGlobalTools: { args: [on: boolean]; result: null };
    SetComputerUse: { args: [on: boolean]; result: null };
    ExportConfig: { args: [path?: string]; result: string | null };
    ImportConfig: { args: [path?: string]; result: string | null };
    ClearConfig: { args: []; result: null };
    ClearSessions: { args: []; result: null };
    ClearMemory: { args: []; result: null };
    ClearSkills: { args: []; result: null };
    ListSkills: { args: []; result: SkillInfo[] | null };
    SetSkillEnabled: { args: [name: string, on: boolean]; result: null };
    DeleteSkill: { args: [name: string]; result: null };
    ImportSkill: { args: [force: boolean, path?: string]; result: SkillInfo[] | null };
    ImportSkillFolder: { args: [force: boolean, path?: string]; result: SkillInfo[] | null };
    GetMemory: { args: []; result: MemorySnapshot };
    SaveUserMemory: { args: [text: string]; result: null };
    DeleteMemory: { args: [name: string]; result: string };
    GetTokenUsage: { args: []; result: UsageSummary };
    ListDeskTools: { args: []; result: DeskTool[] | null };
    IsDeskToolRunning: { args: []; result: boolean };
    RunDeskTool: { args: [id: string]; result: null };
  }
  interface Events {
    'skills:cleared': null;
    'memory:cleared': null;
  }
}

// The whole settings record (the bridge's own type names only the fields the home page reads).
export function getConfig(): Promise<FullConfig> {
  return call('GetConfig') as unknown as Promise<FullConfig>;
}

// The text of a failure, or the fallback when it has none.
export function errorText(e: unknown, fallback: string): string {
  const text = e instanceof Error ? e.message : typeof e === 'string' ? e : '';
  return text.trim() || fallback;
}

export function isCancelled(e: unknown): boolean {
  return /cancelled/i.test(errorText(e, ''));
}

// `tovi serve` has no file dialog; the operation then wants a path typed in.
export const NO_DIALOG = '此模式下无法打开文件对话框，请填写路径';
export function needsPath(e: unknown): boolean {
  return errorText(e, '').includes(NO_DIALOG);
}

// The desk tool's progress lines (kept out of the shared event table, whose agent events the
// conversation store narrows by their session).
export function onDeskToolLog(cb: (d: { toolId?: string; line: string }) => void): () => void {
  const listen = on as unknown as (event: string, f: (d: unknown) => void) => () => void;
  return listen('desktool:log', (d) => cb(d as { toolId?: string; line: string }));
}
