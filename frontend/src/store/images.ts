// The images attached to a prompt: which files are taken and the texts for those that are not.

export const MAX_IMAGES = 6;
export const MAX_IMAGE_MIB = 8;
export const IMAGE_TYPES = ['image/jpeg', 'image/png', 'image/gif', 'image/webp'];

export interface Attached {
  mediaType: string;
  data: string; // base64
  src: string; // data URL for the thumbnail
}

export interface Candidate {
  type: string;
  size: number;
}

// Which of the candidates join the `have` images already attached, and the error to show.
// Unsupported and oversized files are refused one by one; past the limit the rest are dropped.
export function checkImages<T extends Candidate>(have: number, files: T[]): { take: T[]; error: string } {
  const take: T[] = [];
  let error = '';
  for (const f of files) {
    if (!IMAGE_TYPES.includes(f.type)) {
      error = `不支持的图片格式: ${f.type || '未知'}`;
      continue;
    }
    if (f.size > MAX_IMAGE_MIB * 1024 * 1024) {
      error = `图片超过 ${MAX_IMAGE_MIB} MiB`;
      continue;
    }
    if (have + take.length >= MAX_IMAGES) {
      error = `最多 ${MAX_IMAGES} 张图片`;
      break;
    }
    take.push(f);
  }
  return { take, error };
}

// The image as the back end takes it.
export function toAttachment(a: Attached) {
  return { mediaType: a.mediaType, data: a.data, detail: 'auto' };
}
