// The records and names that cross the bridge, as the back end writes them.

export type Role = 'user' | 'assistant' | 'tool';

export interface ImageAttachment {
  mediaType?: string;
  data?: string;
  url?: string;
  detail?: string;
}

export interface ToolCall {
  id: string;
  name: string;
  arguments: string;
}

export interface TokenUsage {
  input?: number;
  output?: number;
  cacheRead?: number;
  cacheWrite?: number;
  reasoning?: number;
}

export interface Message {
  id: string;
  role: Role;
  content: string;
  reasoningContent?: string;
  toolCallId?: string;
  toolCalls?: ToolCall[];
  images?: ImageAttachment[];
  stopReason?: string;
  usage?: TokenUsage;
  createdAt: string;
}

export interface QueueItem {
  id: string;
  text: string;
  approved: boolean;
}

export interface QueueStatus {
  running: boolean;
  pending?: QueueItem[];
}

export interface AgentEvent<P> {
  type: string;
  sessionId?: string;
  payload?: P;
}

export interface TextDeltaPayload {
  messageId: string;
  delta: string;
}

export interface MessageEndPayload {
  message: Message;
}

export interface ToolCallStartPayload {
  toolCall: ToolCall;
}

export interface ToolCallEndPayload {
  toolCallId: string;
  name: string;
  result: string;
  error?: string;
}

export interface ToolApprovalPayload {
  toolCallId: string;
  name: string;
  arguments: string;
}

export interface TurnEndPayload {
  sessionId: string;
}

export interface ErrorPayload {
  code: string;
  message: string;
}

export interface RecoveringPayload {
  sessionId: string;
  message: string;
  retried?: boolean;
  parked?: boolean;
}

export interface SessionInfo {
  id: string;
  title: string;
  updatedAt: string;
}

export interface ActiveSessionSnapshot {
  sessionId: string;
  phase: 'idle' | 'turn';
  messages: Message[];
  recoveryNotice?: string;
  // The tool call waiting for the user's decision, when one does (read leniently: see
  // pendingApprovalOf in the agent store).
  [key: string]: unknown;
}

export type ThemeColors = Record<string, string>;

// The parts of the settings record this page reads.
export interface Config {
  LLM?: { Provider?: string; Model?: string };
  Agent?: { ThinkingLevel?: string; AutoApproveTools?: boolean; MaxTurns?: number };
  Appearance?: { Mode?: string; Colors?: ThemeColors };
}

// Bound operations: positional arguments and result.
export interface Ops {
  AbortTurn: { args: []; result: null };
  ApproveAll: { args: []; result: null };
  ApprovePrompt: { args: [id: string]; result: null };
  ClearQueue: { args: []; result: null };
  ClearRecoveryNotice: { args: []; result: null };
  DeleteSession: { args: [id: string]; result: null };
  GetActiveSession: { args: []; result: ActiveSessionSnapshot };
  GetConfig: { args: []; result: Config };
  GetInitError: { args: []; result: string };
  GetQueueStatus: { args: []; result: QueueStatus };
  GetVersion: { args: []; result: string };
  ListSessions: { args: []; result: SessionInfo[] | null };
  LoadSession: { args: [id: string]; result: Message[] | null };
  NewSession: { args: []; result: null };
  RejectPrompt: { args: [id: string]; result: null };
  RenameSession: { args: [id: string, title: string]; result: null };
  ResolveToolApproval: { args: [toolCallId: string, approved: boolean]; result: null };
  SendPrompt: { args: [text: string, images: ImageAttachment[]]; result: null };
  SetAutoApproveTools: { args: [on: boolean]; result: null };
  SetThinkingLevel: { args: [level: string]; result: null };
}

// Events and their single data item.
export interface Events {
  'agent:text_delta': AgentEvent<TextDeltaPayload>;
  'agent:thinking_delta': AgentEvent<TextDeltaPayload>;
  'agent:message_end': AgentEvent<MessageEndPayload>;
  'agent:tool_call_start': AgentEvent<ToolCallStartPayload>;
  'agent:tool_call_end': AgentEvent<ToolCallEndPayload>;
  'agent:tool_approval': AgentEvent<ToolApprovalPayload>;
  'agent:turn_end': AgentEvent<TurnEndPayload>;
  'agent:queue': AgentEvent<QueueStatus>;
  'agent:recovering': AgentEvent<RecoveringPayload>;
  'agent:error': AgentEvent<ErrorPayload>;
  'app:init_error': string;
  'sessions:cleared': null;
  'config:replaced': null;
}

export type EventName = keyof Events;
