// The workspace's bound operations and events, and the shapes they carry. Declared beside the panel
// (merged into the bridge's tables) so the panel's calls are typed like every other call.
import { on } from '../../../bridge/client';
import type {} from '../../../bridge/types';

export interface RecentWorkspace {
  path: string;
  name: string;
}

export interface WorkspaceInfo {
  path: string;
  name: string;
  open: boolean;
  recent: RecentWorkspace[];
}

export interface WorkspaceEntry {
  name: string;
  path: string;
  isDir: boolean;
}

export interface WorkspaceFile {
  name: string;
  path: string;
  mimeType: string;
  size: number;
  modTime: number;
  content: string;
}

export interface FileChanged {
  path: string;
  size: number;
  modTime: number;
  exists: boolean;
}

declare module '../../../bridge/types' {
  interface Ops {
    GetWorkspace: { args: []; result: WorkspaceInfo };
    OpenWorkspace: { args: []; result: WorkspaceInfo };
    OpenWorkspacePath: { args: [path: string]; result: WorkspaceInfo };
    CloseWorkspace: { args: []; result: WorkspaceInfo };
    ListWorkspaceEntries: { args: [rel: string]; result: WorkspaceEntry[] | null };
    ReadWorkspaceFile: { args: [rel: string]; result: WorkspaceFile };
    OpenWorkspaceFile: { args: [rel: string]; result: null };
    WatchWorkspaceFile: { args: [rel: string]; result: null };
    UnwatchWorkspaceFile: { args: [rel: string]; result: null };
    WatchWorkspaceDir: { args: [rel: string]; result: null };
    UnwatchWorkspaceDir: { args: [rel: string]; result: null };
  }
}

// The workspace's events, kept out of the bridge's event table: the agent store switches over
// that table's events, all of which carry an agent event.
interface WorkspaceEvents {
  'workspace:dir_changed': { path: string };
  'workspace:file_changed': FileChanged;
}

export function onWorkspace<K extends keyof WorkspaceEvents>(event: K, cb: (data: WorkspaceEvents[K]) => void): () => void {
  return (on as unknown as (e: string, cb: (d: unknown) => void) => () => void)(event, cb as (d: unknown) => void);
}

// A key in lower or upper initial case ("path" or "Path").
function pick<T>(o: Record<string, unknown>, key: string): T | undefined {
  return (o[key] ?? o[key[0].toUpperCase() + key.slice(1)]) as T | undefined;
}

export function normalizeInfo(raw: unknown): WorkspaceInfo {
  const o = (raw ?? {}) as Record<string, unknown>;
  const recent = (pick<unknown[]>(o, 'recent') ?? []).map((r) => {
    const ro = (r ?? {}) as Record<string, unknown>;
    return { path: String(pick(ro, 'path') ?? ''), name: String(pick(ro, 'name') ?? '') };
  });
  return {
    path: String(pick(o, 'path') ?? ''),
    name: String(pick(o, 'name') ?? ''),
    open: Boolean(pick(o, 'open')),
    recent,
  };
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : '';
}

export const NO_DIALOG = '此模式下无法打开文件对话框，请填写路径';

export function formatSize(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}
