// Build and test settings of the web page: one script, one style sheet and the fonts under
// /assets/ with hashed names, nothing inlined, so the shells can serve dist/ as fixed files.
import vue from '@vitejs/plugin-vue';
import { defineConfig } from 'vitest/config';
import { readDeployment } from './tooling/deployment';

export default defineConfig({
  base: '/',
  plugins: [vue()],
  define: {
    __DEPLOYMENT__: JSON.stringify(readDeployment()),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // Data URLs and inline scripts would defeat a content security policy built from file hashes.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: { inlineDynamicImports: true },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/__tests__/**/*.test.ts', 'tooling/**/*.test.ts'],
  },
});
