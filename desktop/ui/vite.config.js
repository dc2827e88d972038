import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { svelteTesting } from '@testing-library/svelte/vite';

// The build is served from memory by the desktop shell under its own URI
// scheme, so every asset URL is relative and the output is one page, one
// script and one style sheet.
// Same-origin assets need no CORS mode; the custom scheme need not answer it.
function plainAssetTags() {
  return {
    name: 'plain-asset-tags',
    enforce: 'post',
    transformIndexHtml: (html) => html.replace(/ crossorigin(?=[ >])/g, ''),
  };
}

export default defineConfig({
  base: './',
  plugins: [svelte(), svelteTesting(), plainAssetTags()],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: (info) =>
          (info.names ?? [info.name]).some((n) => n?.endsWith('.css'))
            ? 'assets/index-[hash][extname]'
            : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.js'],
    setupFiles: ['test/setup.js'],
    // Component styles are applied, so that tests can read what a rule shows.
    css: { include: /.+/ },
    // The machine is shared; a first test that also pays for compiling must not time out.
    testTimeout: 20000,
  },
});
