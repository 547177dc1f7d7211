/** The layout switch: sidebar from 900 CSS pixels up, tab bar below. */
export const DESKTOP_QUERY = '(min-width: 900px)'
