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

export interface TurnEndPayload {
  sessionId: string;
}

export interface ErrorPayload {
  code: string;
  message: string;
}

export interface ActiveSessionSnapshot {
  sessionId: string;
  phase: 'idle' | 'turn';
  messages: Message[];
  recoveryNotice?: string;
}

// Bound operations: positional arguments and result.
export interface Ops {
  AbortTurn: { args: []; result: null };
  GetActiveSession: { args: []; result: ActiveSessionSnapshot };
  GetInitError: { args: []; result: string };
  GetQueueStatus: { args: []; result: QueueStatus };
  GetVersion: { args: []; result: string };
  SendPrompt: { args: [text: string, images: ImageAttachment[]]; result: null };
}

// Events and their single data item.
export interface Events {
  'agent:text_delta': AgentEvent<TextDeltaPayload>;
  'agent:thinking_delta': AgentEvent<TextDeltaPayload>;
  'agent:message_end': AgentEvent<MessageEndPayload>;
  'agent:turn_end': AgentEvent<TurnEndPayload>;
  'agent:queue': AgentEvent<QueueStatus>;
  'agent:error': AgentEvent<ErrorPayload>;
  'app:init_error': string;
}
