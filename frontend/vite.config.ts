import { cpSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

const here = fileURLToPath(new URL('.', import.meta.url));

// The build empties its output folder; frontend/dist/.gitkeep is tracked, so it is put back.
function keepGitkeep(): Plugin {
  let outDir = '';
  return {
    name: 'tovi-keep-gitkeep',
    apply: 'build',
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    closeBundle() {
      if (outDir === resolve(here, 'dist')) writeFileSync(join(outDir, '.gitkeep'), '');
    },
  };
}

// pdf.js reads two data folders by file name at run time: the predefined CMaps (the text of
// Chinese, Japanese and Korean PDFs whose fonts are not embedded) and the standard fonts. Both are
// copied as they are under pdfjs/, where the PDF renderer points it.
function pdfjsData(): Plugin {
  let outDir = '';
  return {
    name: 'tovi-pdfjs-data',
    apply: 'build',
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    closeBundle() {
      for (const dir of ['cmaps', 'standard_fonts']) {
        cpSync(join(here, 'node_modules', 'pdfjs-dist', dir), join(outDir, 'pdfjs', dir), { recursive: true });
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), keepGitkeep(), pdfjsData()],
  base: '/',
  build: {
    outDir: 'dist',
    // No inline script anywhere: the content security policy forbids it.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
  },
});
