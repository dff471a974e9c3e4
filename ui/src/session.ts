// Who is signed in, and what the navigation may offer them. The server enforces every right
// itself; these checks only keep the dashboard from offering what would be refused.
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';

export type Level = 'read' | 'write';

export interface SessionUser {
  id: string;
  username: string;
  is_admin: boolean;
  must_change_password: boolean;
  role_id: string | null;
  role_name: string | null;
  permissions: Record<string, Level>;
}

export interface LoginResponse {
  token: string;
  user: SessionUser;
}

/** Administrators may do everything; others what their role grants, write including read. */
export function can(user: SessionUser, area: string, level: Level = 'read'): boolean {
  if (user.is_admin) return true;
  const granted = user.permissions[area];
  if (!granted) return false;
  return level === 'read' || granted === 'write';
}

export const UserContext = createContext<SessionUser | null>(null);

export function useUser(): SessionUser {
  const user = useContext(UserContext);
  if (!user) throw new Error('useUser outside a signed-in page');
  return user;
}
