// The signed-in session the page holds in memory from sign-in to logout.
import type { ApiAuth } from '../bridge/commands';

export interface UserInfo {
  user_id: number;
  firstname: string;
  secret: string;
  authy_id: string;
  phone: string;
  points: number;
}

export interface Session {
  userinfo: UserInfo;
  auth: ApiAuth;
}

export function makeSession(userinfo: UserInfo): Session {
  return { userinfo, auth: { secret: userinfo.secret, userId: userinfo.user_id } };
}
