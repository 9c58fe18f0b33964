// Reads the deployment's values from the core's compiled-in configuration, so the page and the
// program are built from one source and never disagree on an address.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export interface Deployment {
  companyName: string;
  siteHost: string;
  forgotPasswordPage: string;
  loyaltyPage: string;
  supportSite: string;
  supportHost: string;
  authenticatorInstallPage: string;
}

const header = fileURLToPath(new URL('../../config/deployment.hpp', import.meta.url));

/** The string constants of the header, by name. */
export function readConstants(text: string): Map<string, string> {
  const constants = new Map<string, string>();
  const pattern = /constexpr\s+std::string_view\s+(\w+)\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/g;
  for (const m of text.matchAll(pattern)) {
    const pieces = [...m[2].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((p) => JSON.parse(`"${p[1]}"`) as string);
    constants.set(m[1], pieces.join(''));
  }
  return constants;
}

export function readDeployment(path = header): Deployment {
  const constants = readConstants(readFileSync(path, 'utf8'));
  const value = (name: string): string => {
    const v = constants.get(name);
    if (v === undefined) throw new Error(`${path} defines no ${name}`);
    return v;
  };
  return {
    companyName: value('company_name'),
    siteHost: new URL(value('site_root')).hostname,
    forgotPasswordPage: value('forgot_password_page'),
    loyaltyPage: value('loyalty_page'),
    supportSite: value('support_site'),
    supportHost: new URL(value('support_site')).hostname,
    authenticatorInstallPage: value('authenticator_install_page'),
  };
}
