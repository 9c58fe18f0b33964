// Type declarations of what the page finds in its surroundings: single-file components and the
// globals that the desktop shell injects or calls.
declare module '*.vue' {
  import type { DefineComponent } from 'vue';
  const component: DefineComponent<object, object, unknown>;
  export default component;
}

/** The deployment's addresses and names, read from the core's configuration at build time. */
declare const __DEPLOYMENT__: {
  companyName: string;
  siteHost: string;
  forgotPasswordPage: string;
  loyaltyPage: string;
  supportSite: string;
  supportHost: string;
  authenticatorInstallPage: string;
};
