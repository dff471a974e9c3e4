// Users and roles (administrators only): who may sign in, and what each role may read or change.
// Names come from other administrators and are shown as text. Deleting asks first.
import { useEffect, useState } from 'preact/hooks';
import { api, seg } from '../api';
import { Confirm } from '../components/confirm';
import { ErrorNotice, Raw, Success } from '../components/notice';
import { formatTime } from '../format';
import { useLoad } from '../load';
import { useUser } from '../session';
import { common, permissionAreas, users as t } from '../texts';
import type { RoleEntry, UserEntry } from '../types';
import type { ScreenDef } from './registry';
import { Btn, val, Submit, chk } from '../components/controls';
import { ScrollBox } from '../components/table';

const AREAS = Object.keys(permissionAreas);

function levelText(level: string | undefined) {
  if (level === 'write') return t.levelWrite;
  if (level === 'read') return t.levelRead;
  return t.levelNone;
}

function UserForm({ roles, onCreated }: { roles: RoleEntry[]; onCreated: () => void }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [isAdmin, setIsAdmin] = useState(false);
  const [mustChange, setMustChange] = useState(true);
  const [roleId, setRoleId] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [done, setDone] = useState<string | null>(null);

  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setDone(null);
    try {
      const created = await api.post<UserEntry>('/api/users', { username, password, is_admin: isAdmin, must_change_password: mustChange, role_id: roleId || null });
      setDone(created.username);
      setUsername('');
      setPassword('');
      onCreated();
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  }

  return (
    <form onSubmit={submit} aria-labelledby="user-form-title">
      <h3 id="user-form-title">{t.createUser}</h3>
      <div class="grid">
        <label>
          {t.username}
          <input name="username" required autocomplete="off" value={username} onInput={(e) => setUsername(val(e))} />
        </label>
        <div>
          <label>
            {t.password}
            <input name="password" type="password" required autocomplete="new-password" value={password} onInput={(e) => setPassword(val(e))} aria-describedby="user-password-hint" />
          </label>
          <small id="user-password-hint">{t.passwordHint}</small>
        </div>
        <label>
          {t.role}
          <select name="role" value={roleId} onChange={(e) => setRoleId(val(e))}>
            <option value="">{t.noRole}</option>
            {roles.map((r) => (
              <option key={r.id} value={r.id} translate={false}>
                {r.name}
              </option>
            ))}
          </select>
        </label>
      </div>
      <fieldset>
        <label>
          <input type="checkbox" role="switch" checked={isAdmin} onChange={(e) => setIsAdmin(chk(e))} />
          {t.isAdmin}
        </label>
        <label>
          <input type="checkbox" checked={mustChange} onChange={(e) => setMustChange(chk(e))} />
          {t.mustChange}
        </label>
      </fieldset>
      <ErrorNotice error={error} lead={t.userFailed} />
      {done !== null && (
        <Success>
          {t.userCreated} <Raw>{done}</Raw>
        </Success>
      )}
      <Submit busy={busy}>
        {t.createUserSubmit}
      </Submit>
    </form>
  );
}

/** A new role, or (with `role`) the changed name and rights of an existing one. */
function RoleForm({ role, onCreated, onClose }: { role?: RoleEntry; onCreated: () => void; onClose?: () => void }) {
  const [name, setName] = useState(role?.name ?? '');
  const [levels, setLevels] = useState<Record<string, string>>(role?.permissions ?? {});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [done, setDone] = useState<string | null>(null);

  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setDone(null);
    const permissions: Record<string, string> = {};
    for (const [area, level] of Object.entries(levels)) if (level) permissions[area] = level;
    try {
      if (role) {
        await api.put(`/api/roles/${seg(role.id)}`, { name, permissions });
        setDone(name);
      } else {
        const created = await api.post<RoleEntry>('/api/roles', { name, permissions });
        setDone(created.name);
        setName('');
        setLevels({});
      }
      onCreated();
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  }

  return (
    <form onSubmit={submit} aria-labelledby={`role-form-${role?.id ?? 'new'}`}>
      <h3 id={`role-form-${role?.id ?? 'new'}`}>
        {role ? (
          <>
            {t.editRole} <Raw>{role.name}</Raw>
          </>
        ) : (
          t.createRole
        )}
      </h3>
      <label>
        {t.roleName}
        <input name="role-name" required autocomplete="off" value={name} onInput={(e) => setName(val(e))} />
      </label>
      <fieldset class="permission-grid">
        <legend>{t.permissions}</legend>
        {AREAS.map((area) => (
          <div key={area}>
            <label for={`perm-${role?.id ?? 'new'}-${area}`}>{permissionAreas[area]}</label>
            <select id={`perm-${role?.id ?? 'new'}-${area}`} value={levels[area] ?? ''} onChange={(e) => setLevels({ ...levels, [area]: val(e) })}>
              <option value="">{t.levelNone}</option>
              <option value="read">{t.levelRead}</option>
              <option value="write">{t.levelWrite}</option>
            </select>
          </div>
        ))}
      </fieldset>
      <ErrorNotice error={error} lead={t.roleFailed} />
      {done !== null && (
        <Success>
          {role ? t.roleSaved : t.roleCreated} <Raw>{done}</Raw>
        </Success>
      )}
      <div class="row-actions">
        <Submit busy={busy}>
          {role ? common.save : t.createRoleSubmit}
        </Submit>
        {onClose && (
          <Btn onClick={onClose}>
            {common.close}
          </Btn>
        )}
      </div>
    </form>
  );
}

/** Shows the new state at once; the list read back after the write settles it. */
function AdminSwitch({ u, onChange }: { u: UserEntry; onChange: (u: UserEntry, on: boolean) => Promise<void> }) {
  const [on, setOn] = useState(u.is_admin);
  useEffect(() => setOn(u.is_admin), [u.is_admin]);
  return (
    <input
      type="checkbox"
      role="switch"
      aria-labelledby={`users-admin-col user-${u.id}`}
      checked={on}
      onChange={(e) => {
        setOn(chk(e));
        void onChange(u, chk(e));
      }}
    />
  );
}

/** A new password for another user; they are asked to change it at their next sign-in. */
function PasswordReset({ user, onClose }: { user: UserEntry; onClose: () => void }) {
  const [password, setPassword] = useState('');
  const [error, setError] = useState<unknown>(null);
  const [done, setDone] = useState(false);

  async function submit(e: Event) {
    e.preventDefault();
    setError(null);
    setDone(false);
    try {
      await api.put(`/api/users/${seg(user.id)}/password`, { password });
      setPassword('');
      setDone(true);
    } catch (err) {
      setError(err);
    }
  }

  return (
    <form onSubmit={submit} aria-labelledby="reset-title">
      <h3 id="reset-title">
        {t.resetFor} <Raw>{user.username}</Raw>
      </h3>
      <label>
        {t.newPassword}
        <input name="new-password" type="password" required minLength={8} autocomplete="new-password" value={password} onInput={(e) => setPassword(val(e))} aria-describedby="reset-hint" />
      </label>
      <small id="reset-hint">{t.passwordHint}</small>
      <ErrorNotice error={error} lead={t.changeFailed} />
      {done && <Success>{t.passwordReset}</Success>}
      <div class="row-actions">
        <button type="submit">{t.resetPassword}</button>
        <Btn onClick={onClose}>
          {common.close}
        </Btn>
      </div>
    </form>
  );
}

function Users() {
  const me = useUser();
  const users = useLoad((signal) => api.get<UserEntry[]>('/api/users', signal), []);
  const roles = useLoad((signal) => api.get<RoleEntry[]>('/api/roles', signal), []);
  const [deleting, setDeleting] = useState<{ kind: 'user' | 'role'; id: string; name: string } | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [lead, setLead] = useState(t.deleteFailed);
  const [resetting, setResetting] = useState<UserEntry | null>(null);
  const [editingRole, setEditingRole] = useState<RoleEntry | null>(null);
  const reloadBoth = () => {
    users.reload();
    roles.reload();
  };

  async function changeRole(u: UserEntry, roleId: string) {
    setError(null);
    try {
      await api.put(`/api/users/${seg(u.id)}/role`, { role_id: roleId || null });
    } catch (e) {
      setLead(t.changeFailed);
      setError(e);
    }
    users.reload();
  }

  async function setAdmin(u: UserEntry, isAdmin: boolean) {
    setError(null);
    try {
      await api.put(`/api/users/${seg(u.id)}/admin`, { is_admin: isAdmin });
    } catch (e) {
      setLead(t.changeFailed);
      setError(e);
    }
    users.reload();
  }

  async function remove() {
    if (!deleting) return;
    const what = deleting;
    setDeleting(null);
    setError(null);
    try {
      await api.del(what.kind === 'user' ? `/api/users/${seg(what.id)}` : `/api/roles/${seg(what.id)}`);
    } catch (e) {
      setLead(t.deleteFailed);
      setError(e);
    }
    reloadBoth();
  }

  const roleList = roles.data ?? [];
  return (
    <section>
      <h1>{t.title}</h1>
      <ErrorNotice error={error} lead={lead} />
      <section aria-labelledby="users-title">
        <h2 id="users-title">{t.users}</h2>
        <ErrorNotice error={users.error} lead={common.failedLoad} retry={users.reload} />
        {users.data && users.data.length === 0 && <p>{t.noUsers}</p>}
        {users.data && users.data.length > 0 && (
          <ScrollBox busy={users.loading}>
            <table>
              <thead>
                <tr>
                  <th scope="col">{t.username}</th>
                  <th scope="col" id="users-admin-col">{t.isAdmin}</th>
                  <th scope="col" id="users-role-col">{t.role}</th>
                  <th scope="col">{t.created}</th>
                  <th scope="col">{t.actions}</th>
                </tr>
              </thead>
              <tbody>
                {users.data.map((u) => (
                  <tr key={u.id}>
                    <th scope="row" id={`user-${u.id}`}>
                      <Raw>{u.username}</Raw>
                    </th>
                    <td>
                      {u.id === me.id ? (
                        common.yes
                      ) : (
                        <AdminSwitch u={u} onChange={setAdmin} />
                      )}
                    </td>
                    <td>
                      <select aria-labelledby={`users-role-col user-${u.id}`} value={u.role_id ?? ''} onChange={(e) => void changeRole(u, val(e))}>
                        <option value="">{t.noRole}</option>
                        {roleList.map((r) => (
                          <option key={r.id} value={r.id} translate={false}>
                            {r.name}
                          </option>
                        ))}
                      </select>
                    </td>
                    <td>{formatTime(u.created_at)}</td>
                    <td>
                      {u.id !== me.id && (
                        <div class="row-actions">
                          <Btn id={`user-reset-${u.id}`} aria-labelledby={`user-reset-${u.id} user-${u.id}`} onClick={() => setResetting(u)}>
                            {t.resetPassword}
                          </Btn>
                          <Btn id={`user-del-${u.id}`} aria-labelledby={`user-del-${u.id} user-${u.id}`} onClick={() => setDeleting({ kind: 'user', id: u.id, name: u.username })}>
                            {common.delete}
                          </Btn>
                        </div>
                      )}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </ScrollBox>
        )}
        {resetting && <PasswordReset key={resetting.id} user={resetting} onClose={() => setResetting(null)} />}
        <UserForm roles={roleList} onCreated={users.reload} />
      </section>
      <section aria-labelledby="roles-title">
        <h2 id="roles-title">{t.roles}</h2>
        <ErrorNotice error={roles.error} lead={common.failedLoad} retry={roles.reload} />
        {roles.data && roles.data.length === 0 && <p>{t.noRoles}</p>}
        {roleList.length > 0 && (
          <ScrollBox busy={roles.loading}>
            <table>
              <thead>
                <tr>
                  <th scope="col">{t.roleName}</th>
                  <th scope="col">{t.permissions}</th>
                  <th scope="col">{t.actions}</th>
                </tr>
              </thead>
              <tbody>
                {roleList.map((r) => {
                  const granted = AREAS.filter((a) => r.permissions[a]);
                  return (
                    <tr key={r.id}>
                      <th scope="row" id={`role-${r.id}`}>
                        <Raw>{r.name}</Raw>
                      </th>
                      <td>{granted.length === 0 ? t.noPermissions : granted.map((a) => `${permissionAreas[a]}: ${levelText(r.permissions[a])}`).join('; ')}</td>
                      <td>
                        <div class="row-actions">
                          <Btn id={`role-edit-${r.id}`} aria-labelledby={`role-edit-${r.id} role-${r.id}`} onClick={() => setEditingRole(r)}>
                            {t.editRoleButton}
                          </Btn>
                          <Btn id={`role-del-${r.id}`} aria-labelledby={`role-del-${r.id} role-${r.id}`} onClick={() => setDeleting({ kind: 'role', id: r.id, name: r.name })}>
                            {common.delete}
                          </Btn>
                        </div>
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </ScrollBox>
        )}
        {editingRole && <RoleForm key={editingRole.id} role={editingRole} onCreated={reloadBoth} onClose={() => setEditingRole(null)} />}
        <RoleForm onCreated={reloadBoth} />
      </section>
      <Confirm
        open={deleting !== null}
        text={deleting ? (deleting.kind === 'user' ? t.deleteUserConfirm(deleting.name) : t.deleteRoleConfirm(deleting.name)) : ''}
        confirmLabel={common.delete}
        onCancel={() => setDeleting(null)}
        onConfirm={() => void remove()}
      />
    </section>
  );
}

export const usersScreen: ScreenDef = { pattern: '/users', title: t.title, nav: t.title, admin: true, component: Users };
