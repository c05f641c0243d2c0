// Sample data of the demo company. Amounts are in US cents.

export const company = { name: "Northwind Studio", user: "Maya Rivera", email: "maya@northwind.example" };

export const balance = { available: 18452390, pending: 312455, creditLimit: 25000000 };

export const monthlySpend = [
  ["Jan", 4120000], ["Feb", 3875000], ["Mar", 4590000], ["Apr", 4210000], ["May", 5030000],
  ["Jun", 4780000], ["Jul", 5260000], ["Aug", 4940000], ["Sep", 5510000], ["Oct", 5890000],
  ["Nov", 5320000], ["Dec", 3984512],
];

export const cards = [
  { id: "c1", name: "Marketing", holder: "Maya Rivera", last4: "4821", type: "Physical", limit: 1500000, spent: 982040, status: "Active" },
  { id: "c2", name: "Cloud & software", holder: "Dev team", last4: "7710", type: "Virtual", limit: 2000000, spent: 1643399, status: "Active" },
  { id: "c3", name: "Travel", holder: "Leo Okafor", last4: "0394", type: "Physical", limit: 800000, spent: 215000, status: "Active" },
  { id: "c4", name: "Office supplies", holder: "Ana Costa", last4: "5582", type: "Virtual", limit: 300000, spent: 287420, status: "Frozen" },
  { id: "c5", name: "Events", holder: "Maya Rivera", last4: "1206", type: "Virtual", limit: 1000000, spent: 0, status: "Active" },
];

export const transactions = [
  { id: "t1", date: "Dec 14", merchant: "Figma", category: "Software", card: "7710", amount: -7500, status: "Settled" },
  { id: "t2", date: "Dec 14", merchant: "Delta Air Lines", category: "Travel", card: "0394", amount: -48620, status: "Pending" },
  { id: "t3", date: "Dec 13", merchant: "Funding from Chase ••6621", category: "Transfer", card: "", amount: 2500000, status: "Settled" },
  { id: "t4", date: "Dec 13", merchant: "Amazon Web Services", category: "Cloud", card: "7710", amount: -312488, status: "Settled" },
  { id: "t5", date: "Dec 12", merchant: "Blue Bottle Coffee", category: "Meals", card: "4821", amount: -2340, status: "Settled" },
  { id: "t6", date: "Dec 12", merchant: "LinkedIn Ads", category: "Marketing", card: "4821", amount: -125000, status: "Settled" },
  { id: "t7", date: "Dec 11", merchant: "Staples", category: "Office", card: "5582", amount: -18977, status: "Declined" },
  { id: "t8", date: "Dec 10", merchant: "Hilton Chicago", category: "Travel", card: "0394", amount: -61214, status: "Settled" },
  { id: "t9", date: "Dec 10", merchant: "Notion", category: "Software", card: "7710", amount: -9600, status: "Settled" },
  { id: "t10", date: "Dec 9", merchant: "Uber", category: "Travel", card: "0394", amount: -3185, status: "Settled" },
  { id: "t11", date: "Dec 8", merchant: "Google Workspace", category: "Software", card: "7710", amount: -43200, status: "Settled" },
  { id: "t12", date: "Dec 8", merchant: "Refund · Staples", category: "Office", card: "5582", amount: 4599, status: "Settled" },
];

export const expenses = [
  { id: "e1", title: "Client offsite, Chicago", owner: "Leo Okafor", date: "Dec 12", amount: 109834, status: "Pending" },
  { id: "e2", title: "Conference tickets", owner: "Maya Rivera", date: "Dec 9", amount: 159800, status: "Approved" },
  { id: "e3", title: "Team lunch", owner: "Ana Costa", date: "Dec 8", amount: 18640, status: "Needs receipt" },
  { id: "e4", title: "Camera rental", owner: "Sam Patel", date: "Dec 4", amount: 42000, status: "Approved" },
  { id: "e5", title: "Home office chair", owner: "Ana Costa", date: "Nov 29", amount: 38900, status: "Rejected" },
  { id: "e6", title: "Taxi to airport", owner: "Leo Okafor", date: "Nov 27", amount: 5620, status: "Reimbursed" },
];

export const fundingSources = [
  { id: "f1", bank: "Chase Business", account: "Checking ••6621", status: "Verified", primary: true },
  { id: "f2", bank: "Mercury", account: "Operating ••0188", status: "Verified", primary: false },
  { id: "f3", bank: "Wells Fargo", account: "Savings ••9403", status: "Pending verification", primary: false },
];

export const transfers = [
  { id: "x1", date: "Dec 13", from: "Chase ••6621", amount: 2500000, status: "Completed" },
  { id: "x2", date: "Dec 1", from: "Mercury ••0188", amount: 1200000, status: "Completed" },
  { id: "x3", date: "Dec 20", from: "Chase ••6621", amount: 2500000, status: "Scheduled" },
];

export const receipts = [
  { id: "r1", merchant: "Delta Air Lines", date: "Dec 14", amount: 48620, matched: true },
  { id: "r2", merchant: "Hilton Chicago", date: "Dec 10", amount: 61214, matched: true },
  { id: "r3", merchant: "Blue Bottle Coffee", date: "Dec 12", amount: 2340, matched: false },
  { id: "r4", merchant: "Uber", date: "Dec 9", amount: 3185, matched: true },
  { id: "r5", merchant: "Team lunch · Tartine", date: "Dec 8", amount: 18640, matched: false },
];

export const articles = [
  { id: "a1", title: "Issue a virtual card in seconds", topic: "Cards" },
  { id: "a2", title: "Set spending limits and freeze a card", topic: "Cards" },
  { id: "a3", title: "Submit an expense report", topic: "Expenses" },
  { id: "a4", title: "Match receipts to transactions automatically", topic: "Receipts" },
  { id: "a5", title: "Add a bank account for funding", topic: "Funding" },
  { id: "a6", title: "Turn on desktop notifications", topic: "Desktop app" },
];
