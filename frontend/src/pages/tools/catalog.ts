// The desk-tool catalogue as the back end lists it, for a back end that cannot list it: the
// set-up tool cannot run there; configuration management needs only its own operations.
import type { DeskTool } from '../settings/api';

export function fallbackCatalog(): DeskTool[] {
  return [
    {
      id: 'env-setup',
      name: '一键环境配置',
      description: '配置 winget 中科大镜像、升级 PowerShell，并修复终端中文乱码（UTF-8）。',
      steps: [
        '将 winget 默认源替换为 USTC 镜像',
        '安装或升级到最新 PowerShell（pwsh）',
        '设置控制台 CodePage=65001，并写入 pwsh / Windows PowerShell Profile（UTF-8）',
      ],
      requiresAdmin: true,
      available: false,
      unavailableReason: '请在桌面应用中运行',
    },
    {
      id: 'config-manage',
      name: '配置管理',
      description: '导出 / 导入配置，或分别清除配置、会话、记忆与自定义 Skills。',
      steps: [
        '导出 / 导入：备份或恢复 config.yaml（本机可完整恢复受保护的 API Key）',
        '清除配置：恢复出厂默认设置',
        '清除会话：删除全部对话记录',
        '清除记忆：重置偏好并删除全部 playbook',
        '清除 Skills：删除全部自定义技能（内置 public 保留）',
      ],
      requiresAdmin: false,
      available: true,
    },
  ];
}
