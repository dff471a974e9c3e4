import { defineConfig, type Plugin } from 'vite';
import { readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

// The server embeds exactly three files (the page, one script, one style sheet) and serves
// every other path as the page, so anything else the build writes would be unreachable.
// The sizes are budgets: the dashboard is served uncompressed from memory.
const SCRIPT_BUDGET = 240 * 1024;
const SHEET_BUDGET = 100 * 1024;

function listFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? listFiles(path) : [path];
  });
}

function checkDist(): Plugin {
  let outDir = 'dist';
  return {
    name: 'corvantis-check-dist',
    apply: 'build',
    configResolved(config) {
      outDir = config.build.outDir;
    },
    closeBundle() {
      const files = listFiles(outDir).map((f) => relative(outDir, f).split('\\').join('/')).sort();
      const scripts = files.filter((f) => /^assets\/index-[A-Za-z0-9_-]+\.js$/.test(f));
      const sheets = files.filter((f) => /^assets\/index-[A-Za-z0-9_-]+\.css$/.test(f));
      const problems: string[] = [];
      if (!files.includes('index.html')) problems.push('index.html is missing');
      if (scripts.length !== 1) problems.push(`expected one script, found ${scripts.length}`);
      if (sheets.length !== 1) problems.push(`expected one style sheet, found ${sheets.length}`);
      const extra = files.filter((f) => f !== 'index.html' && !scripts.includes(f) && !sheets.includes(f));
      if (extra.length) problems.push(`unexpected files: ${extra.join(', ')}`);
      for (const [list, budget] of [[scripts, SCRIPT_BUDGET], [sheets, SHEET_BUDGET]] as const) {
        for (const f of list) {
          const size = statSync(join(outDir, f)).size;
          if (size > budget) problems.push(`${f} is ${size} bytes, over its budget of ${budget}`);
        }
      }
      if (problems.length) throw new Error(`dist/ is not what the server embeds: ${problems.join('; ')}`);
    },
  };
}

export default defineConfig({
  publicDir: false,
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    sourcemap: false,
    target: 'es2022',
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
        codeSplitting: false,
      },
    },
  },
  plugins: [checkDist()],
});
