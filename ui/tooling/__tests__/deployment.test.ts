// @vitest-environment node
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import { readConstants, readDeployment } from '../deployment';

describe('deployment values from the configuration header', () => {
  test('string constants are read by name, with escapes and adjacent literals joined', () => {
    const constants = readConstants(`
      inline constexpr std::string_view company_name = "A \\"B\\" Ltd";
      inline constexpr std::string_view key =
          "abc"
          "def";
      inline constexpr int not_text = 3;
    `);
    expect(constants.get('company_name')).toBe('A "B" Ltd');
    expect(constants.get('key')).toBe('abcdef');
    expect(constants.has('not_text')).toBe(false);
  });

  test('the page gets the host names of the configured addresses, and a missing one is named', () => {
    const dir = mkdtempSync(join(tmpdir(), 'vm-deployment-'));
    try {
      const header = join(dir, 'deployment.hpp');
      const lines = {
        company_name: 'Maker Ltd',
        site_root: 'https://www.maker.test/',
        forgot_password_page: 'https://www.maker.test/lost',
        loyalty_page: 'https://www.maker.test/points',
        support_site: 'https://help.maker.test/',
        authenticator_install_page: 'https://auth.test/get',
      };
      const text = (omit?: string) =>
        Object.entries(lines)
          .filter(([name]) => name !== omit)
          .map(([name, value]) => `inline constexpr std::string_view ${name} = "${value}";`)
          .join('\n');
      writeFileSync(header, text());
      expect(readDeployment(header)).toEqual({
        companyName: 'Maker Ltd',
        siteHost: 'www.maker.test',
        forgotPasswordPage: 'https://www.maker.test/lost',
        loyaltyPage: 'https://www.maker.test/points',
        supportSite: 'https://help.maker.test/',
        supportHost: 'help.maker.test',
        authenticatorInstallPage: 'https://auth.test/get',
      });
      writeFileSync(header, text('loyalty_page'));
      expect(() => readDeployment(header)).toThrow(`${header} defines no loyalty_page`);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
