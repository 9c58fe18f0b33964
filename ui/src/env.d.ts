// Type declarations of what the page finds in its surroundings: single-file components and the
// globals that the desktop shell injects or calls.
declare module '*.vue' {
  import type { DefineComponent } from 'vue';
  const component: DefineComponent<object, object, unknown>;
  export default component;
}
