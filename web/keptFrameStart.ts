// The page's first script, small and evaluated before the interface's: the kept frame (see keptFrame).
import { paintKeptFrame } from './keptFrame'

paintKeptFrame()
