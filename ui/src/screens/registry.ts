// The dashboard's pages: one file per screen beside this one, each exporting its ScreenDef.
// A new screen is one import and one line in `screens`; the order is the menu's order.
import type { ComponentType } from 'preact';
import { alertsScreen, incidentsScreen } from './alerts';
import { assistantScreen } from './assistant';
import { channelsScreen } from './channels';
import { deviceScreen } from './device';
import { devicesScreen } from './devices';
import { discoveryScreen } from './discovery';
import { overviewScreen } from './overview';
import { passwordScreen } from './password';
import { usersScreen } from './users';
import { journalScreen } from './journal';
import { logsScreen } from './logs';
import { queuesScreen } from './queues';
import { settingsScreen } from './settings';
import { profilesScreen } from './profiles';
import { groupAlertsScreen, maintenanceScreen, notificationRulesScreen, topologyScreen } from './records';

export interface ScreenProps {
  /** Path parameters of the pattern, decoded. */
  params: Record<string, string>;
}

export interface ScreenDef {
  /** Path pattern, ":name" for one segment. */
  pattern: string;
  /** Heading and document title. */
  title: string;
  component: ComponentType<ScreenProps>;
  /** Menu label; screens without one are reached by links only. */
  nav?: string;
  /** The permission area whose read right the screen needs. */
  area?: string;
  /** Only for administrators. */
  admin?: boolean;
}

export type MenuGroup = 'monitoring' | 'configuration' | 'administration';

/**
 * Which menu group a screen's entry sits in; a screen not named here stands in the menu's top
 * row itself. Grouped, the menu keeps to one row on a narrow laptop screen.
 */
export const menuGroups: Record<string, MenuGroup> = {
  '/devices': 'monitoring',
  '/alerts': 'monitoring',
  '/incidents': 'monitoring',
  '/assistant': 'monitoring',
  '/discovery': 'configuration',
  '/profiles': 'configuration',
  '/maintenance': 'configuration',
  '/notification-rules': 'configuration',
  '/topology': 'configuration',
  '/group-alerts': 'configuration',
  '/channels': 'configuration',
  '/queues': 'administration',
  '/logs': 'administration',
  '/settings': 'administration',
  '/users': 'administration',
  '/journal': 'administration',
};

export const screens: ScreenDef[] = [
  overviewScreen,
  devicesScreen,
  deviceScreen,
  alertsScreen,
  incidentsScreen,
  discoveryScreen,
  profilesScreen,
  maintenanceScreen,
  notificationRulesScreen,
  topologyScreen,
  groupAlertsScreen,
  channelsScreen,
  assistantScreen,
  queuesScreen,
  logsScreen,
  settingsScreen,
  usersScreen,
  journalScreen,
  passwordScreen,
];
