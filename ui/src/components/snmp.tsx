// The SNMPv3 credential fields shared by the forms that take one (a device, a service
// discovery, a discovery configuration's subnet). Menus show the protocols by the names
// operators know; their values are the words the API takes.
import { common, devices as t, snmpAuthNames, snmpPrivNames } from '../texts';
import { val } from './controls';

export const AUTH_PROTOCOLS = Object.keys(snmpAuthNames);
export const PRIV_PROTOCOLS = Object.keys(snmpPrivNames);

/** The server refuses shorter SNMPv3 passphrases. */
export const MIN_V3_PASSPHRASE = 8;

export interface V3Form {
  user: string;
  authProtocol: string;
  authPass: string;
  privProtocol: string;
  privPass: string;
}

export const EMPTY_V3: V3Form = { user: '', authProtocol: '', authPass: '', privProtocol: '', privPass: '' };

/** The API's form of an SNMPv3 credential. */
export function v3Auth(f: V3Form) {
  return {
    kind: 'usm_v3' as const,
    user: f.user,
    auth: f.authProtocol ? { protocol: f.authProtocol, passphrase: f.authPass } : null,
    priv_: f.privProtocol ? { protocol: f.privProtocol, passphrase: f.privPass } : null,
  };
}

/** A protocol's name for a stored credential's protocol word (the word itself when unknown). */
export const authName = (word: string) => snmpAuthNames[word] ?? word;
export const privName = (word: string) => snmpPrivNames[word] ?? word;

export function V3Fields({ f, set }: { f: V3Form; set: (patch: Partial<V3Form>) => void }) {
  return (
    <div class="grid">
      <label>
        {t.v3User}
        <input name="user" required autoComplete="off" value={f.user} onInput={(e) => set({ user: val(e) })} />
      </label>
      <label>
        {t.v3AuthProtocol}
        <select name="auth_protocol" value={f.authProtocol} onChange={(e) => set({ authProtocol: val(e) })}>
          <option value="">{common.none}</option>
          {AUTH_PROTOCOLS.map((p) => (
            <option key={p} value={p}>
              {snmpAuthNames[p]}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t.v3AuthPass}
        <input
          name="auth_passphrase"
          type="password"
          autoComplete="off"
          required={f.authProtocol !== ''}
          disabled={f.authProtocol === ''}
          minLength={MIN_V3_PASSPHRASE}
          value={f.authPass}
          onInput={(e) => set({ authPass: val(e) })}
        />
      </label>
      <label>
        {t.v3PrivProtocol}
        <select name="priv_protocol" value={f.privProtocol} onChange={(e) => set({ privProtocol: val(e) })}>
          <option value="">{common.none}</option>
          {PRIV_PROTOCOLS.map((p) => (
            <option key={p} value={p}>
              {snmpPrivNames[p]}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t.v3PrivPass}
        <input
          name="priv_passphrase"
          type="password"
          autoComplete="off"
          required={f.privProtocol !== ''}
          disabled={f.privProtocol === ''}
          minLength={MIN_V3_PASSPHRASE}
          value={f.privPass}
          onInput={(e) => set({ privPass: val(e) })}
        />
      </label>
    </div>
  );
}
