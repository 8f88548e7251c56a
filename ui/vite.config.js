import { defineConfig } from 'vite';

// The makers' API host is a setting of the build; the shell's build passes the same value.
const apiHost = process.env.MIRVEL_API_HOST || 'api.mirvel.one';

export default defineConfig({
  base: './',
  define: { __MIRVEL_API_HOST__: JSON.stringify(apiHost) },
  server: { port: 5183, strictPort: true },
  build: {
    // The shell embeds this folder; the default is the frontend folder its settings name.
    outDir: '../dist',
    emptyOutDir: true,
    target: 'es2022',
    // Every picture stays a file of its own: the embedded table names each of them.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        // The invoke binding is a file of its own, preloaded by the start page and shared by the
        // bindings that load later.
        manualChunks(id) {
          return id.endsWith('/src/shell/core.js') ? 'core' : undefined;
        },
      },
    },
  },
});
