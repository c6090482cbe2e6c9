// The page's icon set: line icons on a 24-unit grid with a stroke width of 2 and round caps and
// joins (lucide's defaults). Views import their icons from here, never from the package directly.
export {
  Check,
  ChevronDown,
  ChevronUp,
  CircleAlert,
  Clock,
  Copy,
  Eye,
  EyeOff,
  FilePen,
  KeyRound,
  Key,
  LogIn,
  Lock,
  Plus,
  Save,
  Settings,
  Shield,
  Trash2,
  X,
} from 'lucide-preact';
